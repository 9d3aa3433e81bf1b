/*
 * Reads and writes single registry values as a number or a text. Both directions split the path
 * into key and name, open the key, transfer the value and close the key again. The kind held by
 * the variant selects the format, so a value should be read with a default of the kind it was
 * written as.
 */
#include "common/RegistryValue.h"

#include <cstring>

#include "common/LittleEndian.h"

namespace {

bool SplitValuePath(std::string_view valuePath, std::string& key, std::string& name) {
  // The last backslash cuts, so a value name cannot contain one: "A\B\C" is value "C" of key
  // "A\B".
  const std::size_t cut = valuePath.rfind('\\');
  if (cut == std::string_view::npos) return false;
  key = std::string(valuePath.substr(0, cut));
  name = std::string(valuePath.substr(cut + 1));
  return true;
}

}  // namespace

TaggedValue ReadRegistryValue(HKEY root, std::string_view valuePath, const TaggedValue& defaultValue) {
  std::string keyPath;
  std::string name;
  if (!SplitValuePath(valuePath, keyPath, name)) return defaultValue;
  HKEY key;
  if (RegOpenKeyEx(root, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return defaultValue;
  TaggedValue result = defaultValue;
  if (std::holds_alternative<std::int32_t>(defaultValue)) {
    BYTE bytes[4] = {};
    DWORD size = sizeof bytes;
    if (RegQueryValueEx(key, name.c_str(), nullptr, nullptr, bytes, &size) == ERROR_SUCCESS) {
      result = static_cast<std::int32_t>(ReadLittleEndian(bytes, sizeof bytes));
    }
  } else {
    DWORD size = 0;
    // Without a buffer the query only reports the size, which the second query then needs for its
    // text.
    if (RegQueryValueEx(key, name.c_str(), nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
      std::string text(size, '\0');
      // A value of size 0 counts as found and gives "", not the default.
      if (size == 0 || RegQueryValueEx(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(text.data()),
                                       &size) == ERROR_SUCCESS) {
        // A stored text ends at its terminating NUL.
        text.resize(std::strlen(text.c_str()));
        result = std::move(text);
      }
    }
  }
  // Each path after a successful open ends here; an early return above would leak the key.
  RegCloseKey(key);
  return result;
}

bool WriteRegistryValue(HKEY root, std::string_view valuePath, const TaggedValue& value) {
  std::string keyPath;
  std::string name;
  if (!SplitValuePath(valuePath, keyPath, name)) return false;
  HKEY key;
  if (RegCreateKeyEx(root, keyPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                     nullptr) != ERROR_SUCCESS) {
    return false;
  }
  LONG status;
  if (const auto* number = std::get_if<std::int32_t>(&value)) {
    BYTE bytes[4];
    // -1 is stored as four FF bytes, which ReadRegistryValue casts back to -1.
    WriteLittleEndian(static_cast<std::uint32_t>(*number), bytes, sizeof bytes);
    status = RegSetValueEx(key, name.c_str(), 0, REG_DWORD, bytes, sizeof bytes);
  } else {
    const std::string& text = std::get<std::string>(value);
    status = RegSetValueEx(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>(text.size() + 1));
  }
  RegCloseKey(key);
  return status == ERROR_SUCCESS;
}
