/*
 * Turns registry keys, types and values from text into key names, type codes and raw bytes, and
 * back again, without reading or changing the registry itself. Value data travels as a std::string
 * of bytes: text with its ending NUL, a number as four bytes. ParseRegFile first joins continued
 * lines, then walks them in order, remembering the last key line so that a value line can be tied
 * to it. Parsing stops at the first thing that cannot be read, so a file with one bad line yields
 * an error and no changes at all.
 */
#include "tools/qgreg/RegText.h"

#include <cstdint>
#include <cstdio>

namespace {

// Only a to z are changed, whatever the locale, so bytes of non-ASCII text pass through as they
// are.
std::string Upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes go through unsigned char because a plain char of 0x80 or more may be negative and would
// index outside the digit table.
std::string HexBytes(std::string_view bytes, bool commas, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (commas && i > 0) text += ',';
    const auto byte = static_cast<unsigned char>(bytes[i]);
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

// Since value is at most limit before each step, the 32-bit limits passed here leave ample room in
// 64 bits for one more digit, and a long input stops before it can wrap. Leading zeros are
// accepted; a sign, a blank or an empty text is not.
std::optional<std::uint64_t> ParseNumber(std::string_view text, int base, std::uint64_t limit) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    const int digit = HexDigit(c);
    if (digit < 0 || digit >= base) return std::nullopt;
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    if (value > limit) return std::nullopt;
  }
  return value;
}

// Lowest byte first, whatever the host's own order: 0x12345678 becomes 78 56 34 12.
std::string DwordBytes(std::uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

// Hex digit pairs, with or without commas between them (commas when `commas`).
std::optional<std::string> ParseHexBytes(std::string_view text, bool commas) {
  std::string bytes;
  size_t at = 0;
  while (at < text.size()) {
    // A comma is taken only when another byte must follow, so "01,02" is read while "01," and
    // ",01" are refused. Empty text is valid and gives no bytes.
    if (commas && !bytes.empty()) {
      if (text[at] != ',') return std::nullopt;
      ++at;
    }
    if (at + 2 > text.size()) return std::nullopt;
    const int high = HexDigit(text[at]);
    const int low = HexDigit(text[at + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high * 16 + low);
    at += 2;
  }
  return bytes;
}

// Escapes just the two characters that Unquote accepts after a backslash, so C:\a is written as
// "C:\\a" and reads back unchanged.
std::string Quote(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// A quoted string at the start of `text`; `text` is left after the closing quote.
std::optional<std::string> Unquote(std::string_view& text) {
  if (text.empty() || text.front() != '"') return std::nullopt;
  std::string value;
  size_t at = 1;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '"') {
      text.remove_prefix(at + 1);
      return value;
    }
    if (c == '\\') {
      // Other escapes such as \n are refused rather than kept as written. On failure `text` has
      // not been moved.
      if (at + 1 >= text.size() || (text[at + 1] != '\\' && text[at + 1] != '"')) return std::nullopt;
      value += text[at + 1];
      at += 2;
      continue;
    }
    value += c;
    ++at;
  }
  return std::nullopt;
}

// The carriage return is dropped only at the end, which is what lets files with CRLF line ends be
// split at the line feed alone.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The value part of a .reg value line: "text", dword:..., hex:..., hex(n):...
bool ParseRegData(std::string_view text, RegChange& change) {
  if (!text.empty() && text.front() == '"') {
    const std::optional<std::string> value = Unquote(text);
    // Unquote has moved `text` past the closing quote, so whatever is left besides blanks is stray
    // text and fails the line.
    if (!value || !Trim(text).empty()) return false;
    change.type = REG_SZ;
    change.data = *value + '\0';
    return true;
  }
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string upper = Upper(text.substr(0, colon));
  const std::string_view body = Trim(text.substr(colon + 1));
  if (upper == "DWORD") {
    const auto value = ParseNumber(body, 16, 0xFFFFFFFFu);
    // The number limit alone would let through extra leading zeros: 000000001 is only 1 but has
    // nine digits.
    if (!value || body.size() > 8) return false;
    change.type = REG_DWORD;
    change.data = DwordBytes(static_cast<std::uint32_t>(*value));
    return true;
  }
  DWORD type = REG_BINARY;
  if (upper.rfind("HEX(", 0) == 0 && upper.back() == ')') {
    // Takes what stands between the brackets, as hex: for HEX(2) the size is 6, so one character
    // from position 4, giving type 2. Empty brackets fail in ParseNumber.
    const auto number = ParseNumber(std::string_view(upper).substr(4, upper.size() - 5), 16, 0xFFFFFFFFu);
    if (!number) return false;
    type = static_cast<DWORD>(*number);
  } else if (upper != "HEX") {
    return false;
  }
  // Blanks may follow the commas, or remain where a continuation backslash was cut off, and
  // ParseHexBytes accepts none.
  std::string compact;
  for (char c : body) {
    if (c != ' ' && c != '\t') compact += c;
  }
  const auto bytes = ParseHexBytes(compact, true);
  if (!bytes) return false;
  change.type = type;
  change.data = *bytes;
  return true;
}

}  // namespace

std::optional<KeyName> ParseKeyName(std::string_view text) {
  const size_t cut = text.find('\\');
  const std::string root = Upper(text.substr(0, cut));
  KeyName key;
  if (root == "HKLM" || root == "HKEY_LOCAL_MACHINE") {
    key.root = HKEY_LOCAL_MACHINE;
    key.rootName = "HKEY_LOCAL_MACHINE";
  } else if (root == "HKCU" || root == "HKEY_CURRENT_USER") {
    key.root = HKEY_CURRENT_USER;
    key.rootName = "HKEY_CURRENT_USER";
  } else if (root == "HKCR" || root == "HKEY_CLASSES_ROOT") {
    key.root = HKEY_CLASSES_ROOT;
    key.rootName = "HKEY_CLASSES_ROOT";
  } else {
    return std::nullopt;
  }
  if (cut != std::string_view::npos) {
    std::string_view rest = text.substr(cut + 1);
    while (!rest.empty()) {
      const size_t next = rest.find('\\');
      const std::string_view part = rest.substr(0, next);
      if (!part.empty()) {
        if (!key.path.empty()) key.path += '\\';
        key.path += part;
      }
      if (next == std::string_view::npos) break;
      rest.remove_prefix(next + 1);
    }
  }
  return key;
}

std::optional<DWORD> ParseTypeName(std::string_view text) {
  const std::string upper = Upper(text);
  if (upper == "REG_SZ") return REG_SZ;
  if (upper == "REG_DWORD") return REG_DWORD;
  if (upper == "REG_BINARY") return REG_BINARY;
  return std::nullopt;
}

std::string TypeName(DWORD type) {
  switch (type) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    default: return "REG_0x" + HexBytes(DwordBytes(type), false, false);
  }
}

// A type other than REG_SZ and REG_DWORD is read as hex digits without commas. `error` is written
// only when nullopt is returned.
std::optional<std::string> ParseData(DWORD type, std::string_view data, std::string& error) {
  if (type == REG_SZ) return std::string(data) + '\0';
  if (type == REG_DWORD) {
    std::optional<std::uint64_t> value;
    // A bare "0x" is too short for this branch and then fails as decimal, because x is no digit.
    if (data.size() > 2 && data[0] == '0' && (data[1] == 'x' || data[1] == 'X')) {
      value = ParseNumber(data.substr(2), 16, 0xFFFFFFFFu);
    } else {
      value = ParseNumber(data, 10, 0xFFFFFFFFu);
    }
    if (!value) {
      error = "Invalid REG_DWORD data (a number from 0 to 4294967295, decimal or 0x hex): " + std::string(data);
      return std::nullopt;
    }
    return DwordBytes(static_cast<std::uint32_t>(*value));
  }
  auto bytes = ParseHexBytes(data, false);
  if (!bytes) error = "Invalid REG_BINARY data (an even number of hex digits): " + std::string(data);
  return bytes;
}

// Text is cut at its first NUL, or shown whole if it has none. A REG_DWORD that is not four bytes
// long cannot be read as a number and falls through to hex.
std::string FormatData(DWORD type, std::string_view bytes) {
  if (type == REG_DWORD && bytes.size() == 4) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<size_t>(i)]);
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
  }
  if (type == REG_SZ || type == REG_EXPAND_SZ) return std::string(bytes.substr(0, bytes.find('\0')));
  return HexBytes(bytes, false, true);
}

std::string FormatRegKeyLine(const KeyName& key) { return "[" + key.Full() + "]"; }

std::string FormatRegValueLine(std::string_view name, DWORD type, std::string_view bytes) {
  std::string line = name.empty() ? std::string("@") : Quote(name);
  line += '=';
  const size_t nul = bytes.find('\0');
  // Quoted form is used only when it loses nothing: exactly one NUL, at the very end, and no line
  // break that would split the line when read back. Other REG_SZ data, such as text without its
  // NUL, is written as hex(1): with every byte kept.
  const bool plainText = type == REG_SZ && nul != std::string_view::npos && nul + 1 == bytes.size() &&
                         bytes.find_first_of("\r\n") == std::string_view::npos;
  if (plainText) {
    line += Quote(bytes.substr(0, nul));
  } else if (type == REG_DWORD && bytes.size() == 4) {
    char text[16];
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<size_t>(i)]);
    std::snprintf(text, sizeof text, "dword:%08x", value);
    line += text;
  } else if (type == REG_BINARY) {
    line += "hex:" + HexBytes(bytes, true, false);
  } else {
    // The type number goes in the brackets so that ParseRegData can restore it: REG_EXPAND_SZ data
    // of 41 00 becomes hex(2):41,00. A REG_DWORD of the wrong size also ends up here, as hex(4):.
    char text[24];
    std::snprintf(text, sizeof text, "hex(%x):", type);
    line += text + HexBytes(bytes, true, false);
  }
  return line;
}

std::optional<std::vector<RegChange>> ParseRegFile(std::string_view text, std::string& error) {
  // A UTF-8 byte order mark would otherwise become part of the first line and make the header
  // comparison fail.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  // Lines, with a trailing backslash joining a line to the next.
  std::vector<std::pair<int, std::string>> lines;
  int number = 0;
  bool continued = false;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    line = Trim(line);
    // Only a hex list is continued that way; key lines end with ']' and text values with '"'.
    const bool continues = !line.empty() && line.back() == '\\' && line.front() != '[';
    if (continues) line.remove_suffix(1);
    if (continued) {
      lines.back().second += std::string(line);
    } else {
      lines.emplace_back(number, std::string(line));
    }
    continued = continues;
  }

  std::vector<RegChange> changes;
  std::optional<KeyName> current;
  bool header = false;
  for (const auto& [at, line] : lines) {
    const std::string where = "line " + std::to_string(at) + ": ";
    if (line.empty() || line.front() == ';') continue;
    // The first line that is neither blank nor a comment must be the header, matched exactly,
    // including letter case.
    if (!header) {
      if (line != kRegFileHeader && line != "REGEDIT4") {
        error = where + "not a registry file (expected \"" + std::string(kRegFileHeader) + "\")";
        return std::nullopt;
      }
      header = true;
      continue;
    }
    if (line.front() == '[') {
      if (line.back() != ']') {
        error = where + "bad key line";
        return std::nullopt;
      }
      // A lone "[" has already failed the check for ']', so the line has at least two characters
      // here and size minus 2 cannot wrap.
      std::string_view name = std::string_view(line).substr(1, line.size() - 2);
      const bool remove = !name.empty() && name.front() == '-';
      if (remove) name.remove_prefix(1);
      const std::optional<KeyName> key = ParseKeyName(name);
      if (!key) {
        error = where + "unknown root key in " + line;
        return std::nullopt;
      }
      if (key->root == HKEY_CLASSES_ROOT) {
        error = where + "HKEY_CLASSES_ROOT is read-only";
        return std::nullopt;
      }
      if (key->path.empty() && remove) {
        error = where + "a root key cannot be deleted";
        return std::nullopt;
      }
      // Every accepted key line yields a change of its own, even when no values follow it.
      changes.push_back({remove ? RegChange::DeleteKey : RegChange::CreateKey, *key, {}, REG_NONE, {}});
      // After a deleted key there is no current key, so a value line directly below it is refused
      // until another key line comes.
      current = remove ? std::nullopt : key;
      continue;
    }
    if (!current) {
      error = where + "value outside a key";
      return std::nullopt;
    }
    RegChange change{RegChange::SetValue, *current, {}, REG_NONE, {}};
    std::string_view rest = line;
    // An empty name stands for '@', the same convention FormatRegValueLine uses when writing.
    if (rest.front() == '@') {
      rest.remove_prefix(1);
    } else {
      const std::optional<std::string> name = Unquote(rest);
      if (!name) {
        error = where + "bad value name";
        return std::nullopt;
      }
      change.name = *name;
    }
    rest = Trim(rest);
    if (rest.empty() || rest.front() != '=') {
      error = where + "expected '='";
      return std::nullopt;
    }
    rest = Trim(rest.substr(1));
    // An unquoted dash deletes the value, leaving type REG_NONE and no data; a quoted "-" is
    // ordinary text.
    if (rest == "-") {
      change.kind = RegChange::DeleteValue;
    } else if (!ParseRegData(rest, change)) {
      error = where + "bad value data";
      return std::nullopt;
    }
    changes.push_back(std::move(change));
  }
  // Reached without a header when the input is empty or holds only blank lines and comments, so
  // there is no line number to give.
  if (!header) {
    error = "not a registry file (expected \"" + std::string(kRegFileHeader) + "\")";
    return std::nullopt;
  }
  return changes;
}
