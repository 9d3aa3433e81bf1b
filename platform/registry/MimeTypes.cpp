/*
 * Parses the system's MIME type list into a snapshot shared by its callers, and finds extensions
 * in it without regard to case. Mime builds the snapshot on first use and again when the
 * generation number has moved, under one mutex. MimeEntry returns a pointer into the snapshot it
 * was given, so a caller must hold the shared_ptr for as long as it uses the entry.
 */
#include "platform/registry/MimeTypes.h"

#include <fstream>
#include <mutex>

#include "platform/registry/ChangeCounter.h"
#include "platform/registry/RegistryPaths.h"

namespace registry {

namespace {

std::shared_ptr<const MimeTypes> LoadMimeTypes() {
  auto types = std::make_shared<MimeTypes>();
  std::ifstream file(EnvOr("QUILLGATE_MIME_TYPES", "/etc/mime.types"));
  std::string line;
  while (std::getline(file, line)) {
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::vector<std::string> words;
    size_t at = 0;
    while (true) {
      at = line.find_first_not_of(" \t\r", at);
      if (at == std::string::npos) break;
      const size_t end = line.find_first_of(" \t\r", at);
      words.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) break;
      at = end;
    }
    for (size_t i = 1; i < words.size(); ++i) {
      const std::string extension = "." + words[i];
      // The first listing of an extension wins, since emplace refuses a repeat. The size before
      // push_back is the new entry's index: "text/plain txt TXT" adds the single entry ".txt".
      if (types->byKey.emplace(Fold(extension), types->entries.size()).second) {
        types->entries.push_back({extension, words[0]});
      }
    }
  }
  return types;
}

}  // namespace

std::shared_ptr<const MimeTypes> Mime() {
  static std::mutex lock;
  static std::shared_ptr<const MimeTypes> cached;
  static unsigned cachedGeneration = 0;
  const std::lock_guard guard(lock);
  const unsigned generation = CurrentGeneration();
  if (!cached || cachedGeneration != generation) {
    cached = LoadMimeTypes();
    cachedGeneration = generation;
  }
  return cached;
}

const MimeTypes::Entry* MimeEntry(const MimeTypes& types, const std::string& path) {
  const auto found = types.byKey.find(Fold(path));
  return found == types.byKey.end() ? nullptr : &types.entries[found->second];
}

std::string ContentTypeBytes(const MimeTypes::Entry& entry) {
  std::string bytes = entry.type;
  bytes += '\0';
  return bytes;
}

}  // namespace registry
