#include "common/Files.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

bool ReadTextFile(const std::string& path, std::string& text) {
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return false;
  text.clear();
  constexpr std::size_t kBlock = 512;
  char buffer[kBlock + 1];
  while (true) {
    const std::size_t got = std::fread(buffer, 1, kBlock, file.get());
    if (std::ferror(file.get())) return false;
    buffer[got] = '\0';
    // Each block counts as a C string: it ends at its first NUL.
    text.append(buffer, std::strlen(buffer));
    if (got < kBlock) return true;
  }
}

bool FileExists(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0;
}

void SplitPath(std::string_view path, std::string& directory, std::string& name) {
  const std::size_t slash = path.rfind('/');
  const std::size_t backslash = path.rfind('\\');
  std::size_t cut = std::string_view::npos;
  if (slash != std::string_view::npos) cut = slash;
  if (backslash != std::string_view::npos && (cut == std::string_view::npos || backslash > cut)) cut = backslash;
  if (cut == std::string_view::npos) {
    name = std::string(path);
    return;
  }
  directory = std::string(path.substr(0, cut));
  name = std::string(path.substr(cut + 1));
}
