// HKEY_CLASSES_ROOT, read-only, from the system's MIME type list (/etc/mime.types, or the file
// QUILLGATE_MIME_TYPES names): key ".ext" with the value "Content Type".
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace registry {

struct MimeTypes {
  struct Entry {
    std::string extension;  // ".txt", as first listed
    std::string type;
  };
  std::vector<Entry> entries;                          // in the order of the file
  std::unordered_map<std::string, std::size_t> byKey;  // folded ".txt" → index
};

inline constexpr std::string_view kContentType = "Content Type";

// The list as it is now: read again after RegReloadHives.
std::shared_ptr<const MimeTypes> Mime();

// The MIME entry of an HKCR key path, or null for the root and unknown keys.
const MimeTypes::Entry* MimeEntry(const MimeTypes& types, const std::string& path);

// The "Content Type" value's bytes: the type with its terminating NUL.
std::string ContentTypeBytes(const MimeTypes::Entry& entry);

}  // namespace registry
