#include "service/wwwsocket/HttpFields.h"

#include <array>
#include <limits>

#include "common/Text.h"

namespace {

// The characters of a token (RFC 9110): a field name, a method, a transfer coding. A table: every
// field name of every head is checked byte by byte, several times on its way.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool IsTokenChar(unsigned char c) { return kTokenChars[c]; }

}  // namespace

std::size_t FindHeadEnd(std::string_view text) {
  const auto at = text.find(kHeadEnd);
  return at == std::string_view::npos ? std::string_view::npos : at + kHeadEnd.size();
}

bool BlankLineFollows(std::string_view text, std::size_t lf, std::size_t& end) {
  if (lf + 1 < text.size() && text[lf + 1] == '\n') {
    end = lf + 2;
    return true;
  }
  if (lf + 2 < text.size() && text[lf + 1] == '\r' && text[lf + 2] == '\n') {
    end = lf + 3;
    return true;
  }
  return false;
}

bool SplitField(std::string_view line, std::string_view& name, std::string_view& value) {
  const auto colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  name = line.substr(0, colon);
  for (const char c : name) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  }
  value = Trim(line.substr(colon + 1));
  return true;
}

bool SplitFieldLines(std::string_view head, std::string_view& startLine, FieldLines& fields, LineEnds ends) {
  fields.clear();
  fields.reserve(16);  // most heads have fewer lines: one allocation, not one per doubling
  const bool bareLf = ends == LineEnds::kCrLfOrLf;
  // The blank line: CR LF, or a bare LF where bare LF ends a line.
  if (head.ends_with("\r\n")) {
    head.remove_suffix(2);
  } else if (bareLf && head.ends_with('\n')) {
    head.remove_suffix(1);
  } else {
    return false;
  }
  bool first = true;
  while (!head.empty()) {
    const auto lf = head.find('\n');
    if (lf == std::string_view::npos) return false;  // the last line before the blank one has no end
    std::string_view line = head.substr(0, lf);
    head.remove_prefix(lf + 1);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    } else if (!bareLf) {
      return false;
    }
    // A CR or NUL left inside would end the line for one reader and not for another. (Two
    // searches of one byte each: find_first_of would search the set once for every byte.)
    if (line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos) return false;
    if (first) {
      startLine = line;
      first = false;
      continue;
    }
    std::string_view name;
    std::string_view value;
    if (!SplitField(line, name, value)) return false;
    fields.emplace_back(line);
  }
  return !first;
}

bool IsFieldNamed(std::string_view line, std::string_view name, std::string_view& value) {
  if (line.size() <= name.size() || line[name.size()] != ':' || !EqualsIgnoringCase(line.substr(0, name.size()), name))
    return false;
  value = Trim(line.substr(name.size() + 1));
  return true;
}

std::string_view FieldValue(const FieldLines& fields, std::string_view name, int* count) {
  std::string_view found;
  int seen = 0;
  for (const std::pmr::string& line : fields) {
    std::string_view value;
    if (IsFieldNamed(line, name, value) && seen++ == 0) found = value;
  }
  if (count != nullptr) *count = seen;
  return found;
}

bool ListHasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    if (EqualsIgnoringCase(Trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::string_view LastListMember(std::string_view value) {
  const auto comma = value.rfind(',');
  return Trim(comma == std::string_view::npos ? value : value.substr(comma + 1));
}

bool ReadContentLength(const FieldLines& fields, bool& present, std::int64_t& length) {
  present = false;
  length = 0;
  for (const std::pmr::string& line : fields) {
    std::string_view value;
    if (!IsFieldNamed(line, "Content-Length", value)) continue;
    if (value.empty()) return false;
    std::int64_t parsed = 0;
    for (const char c : value) {
      if (c < '0' || c > '9') return false;
      if (parsed > (std::numeric_limits<std::int64_t>::max() - 9) / 10) return false;
      parsed = parsed * 10 + (c - '0');
    }
    if (present && parsed != length) return false;
    present = true;
    length = parsed;
  }
  return true;
}
