#include "common/Text.h"

#include <charconv>

#include <algorithm>
#include <cctype>

namespace {
// ASCII letters only, whatever the locale: the names compared (fields, schemes, hosts) are ASCII,
// and std::tolower is a call into the C library for every byte.
constexpr unsigned char AsciiLower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}
bool SameLetter(unsigned char x, unsigned char y) { return AsciiLower(x) == AsciiLower(y); }
}  // namespace

namespace {

// The name without its one trailing dot, and the ":port" after it (none for an IPv6 literal).
void SplitHostName(std::string_view text, std::string_view& name, std::string_view& port) {
  name = text;
  port = {};
  const auto colon = text.find(':');
  if (colon != std::string_view::npos && text.rfind(':') == colon && text.find(']') == std::string_view::npos) {
    name = text.substr(0, colon);
    port = text.substr(colon);
  }
  if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
}

}  // namespace

bool SameHostName(std::string_view a, std::string_view b) {
  std::string_view nameA, portA, nameB, portB;
  SplitHostName(a, nameA, portA);
  SplitHostName(b, nameB, portB);
  return EqualsIgnoringCase(nameA, nameB) && portA == portB;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), SameLetter);
}

bool BeginsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), SameLetter);
}

std::string_view Trim(std::string_view text) {
  // A loop of its own: find_first_not_of searches the set once for every byte, and every field
  // value of every head is trimmed.
  constexpr auto isWhite = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  std::size_t first = 0;
  std::size_t end = text.size();
  while (first < end && isWhite(text[first])) ++first;
  while (end > first && isWhite(text[end - 1])) --end;
  return text.substr(first, end - first);
}

std::string UpperCase(std::string_view text) {
  std::string upper(text);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return upper;
}

std::vector<std::string_view> SplitList(std::string_view text, char separator) {
  std::vector<std::string_view> entries;
  ForEachListEntry(text, separator, [&entries](std::string_view piece) { entries.push_back(piece); });
  return entries;
}

DecimalNumber ScanDecimal(std::string_view text) {
  DecimalNumber number;
  number.rest = text;
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t first = i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (i == first) return number;
  number.negative = negative;
  number.digits = text.substr(first, i - first);
  number.rest = text.substr(i);
  return number;
}

long long DecimalNumber::Value() const {
  constexpr long long kLimit = 100000000000LL;
  long long value = 0;
  for (const char digit : digits) {
    if (value < kLimit) value = value * 10 + (digit - '0');
  }
  return negative ? -value : value;
}

long DecimalAt(std::string_view text) { return static_cast<long>(ScanDecimal(text).Value()); }

std::string ShortestDecimal(double value) {
  char text[64];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  return error == std::errc() ? std::string(text, end) : std::string("0");
}
