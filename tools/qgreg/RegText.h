// The text forms of the registry tool: key names with their root, value data on the command
// line, the lines of `query` and the .reg file format of `export` and `import`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/Registry.h"

// A key named on the command line or in a .reg file: "HKLM\Path", "HKEY_CURRENT_USER\Path", ...
struct KeyName {
  HKEY root;
  std::string rootName;  // long form: "HKEY_LOCAL_MACHINE"
  std::string path;      // below the root, "" for the root itself
  std::string Full() const { return path.empty() ? rootName : rootName + "\\" + path; }
};
std::optional<KeyName> ParseKeyName(std::string_view text);

// Type names REG_SZ, REG_DWORD, REG_BINARY (any case).
std::optional<DWORD> ParseTypeName(std::string_view text);
std::string TypeName(DWORD type);

// Command-line data of a type into the value's bytes; nullopt with a reason when it is invalid.
std::optional<std::string> ParseData(DWORD type, std::string_view data, std::string& error);

// Data shown by `query`: a DWORD as 0x hex, a text up to its NUL, anything else as hex digits.
std::string FormatData(DWORD type, std::string_view bytes);

// One change an imported file asks for.
struct RegChange {
  enum Kind { CreateKey, DeleteKey, SetValue, DeleteValue } kind;
  KeyName key;
  std::string name;
  DWORD type = REG_NONE;
  std::string data;
};

// All changes of a .reg text, or nullopt with a one-line reason (naming the line).
std::optional<std::vector<RegChange>> ParseRegFile(std::string_view text, std::string& error);

// .reg lines of one key: "[key]" and a line per value.
std::string FormatRegKeyLine(const KeyName& key);
std::string FormatRegValueLine(std::string_view name, DWORD type, std::string_view bytes);
inline constexpr std::string_view kRegFileHeader = "Windows Registry Editor Version 5.00";
