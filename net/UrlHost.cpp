#include "net/UrlHost.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsDigits(std::string_view text, int base) {
  for (const char c : text) {
    const char l = Lower(c);
    const bool digit = base == 16  ? ((l >= '0' && l <= '9') || (l >= 'a' && l <= 'f'))
                       : base == 8 ? (l >= '0' && l <= '7')
                                   : (l >= '0' && l <= '9');
    if (!digit) return false;
  }
  return true;
}

bool HasHexPrefix(std::string_view part) { return part.size() >= 2 && part[0] == '0' && Lower(part[1]) == 'x'; }

// One dotted part as a number: "0x" hexadecimal (digits may be none), a leading "0" octal,
// otherwise decimal. Values beyond 2^32 are only told to be too large.
std::optional<std::uint64_t> PartValue(std::string_view part) {
  int base = 10;
  if (HasHexPrefix(part)) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() > 1 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  if (!IsDigits(part, base)) return std::nullopt;
  constexpr std::uint64_t kTooLarge = std::uint64_t{1} << 33;
  std::uint64_t value = 0;
  for (const char c : part) {
    const char l = Lower(c);
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(l <= '9' ? l - '0' : l - 'a' + 10);
    if (value >= kTooLarge) value = kTooLarge;  // saturates: still too large, never wraps
  }
  return value;
}

// The URL standard's "ends in a number": the last label is all decimal digits, or "0x" followed
// by hexadecimal digits only.
bool EndsInNumber(std::string_view last) {
  if (last.empty()) return false;
  if (IsDigits(last, 10)) return true;
  return HasHexPrefix(last) && IsDigits(last.substr(2), 16);
}

}  // namespace

UrlHost ParseUrlHost(std::string_view host) {
  UrlHost parsed;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    parsed.kind = UrlHost::Kind::kIPv6;
    parsed.text = std::string(host.substr(1, host.size() - 2));
    for (char& c : parsed.text) c = Lower(c);
    return parsed;
  }
  if (host.find(':') != std::string_view::npos) {
    parsed.kind = UrlHost::Kind::kIPv6;  // RequestHead keeps a literal without its brackets
    parsed.text = std::string(host);
    for (char& c : parsed.text) c = Lower(c);
    return parsed;
  }
  if (host.empty()) return parsed;
  // The labels, a trailing dot set aside. Only a host of four labels at most can be a number.
  const std::string_view dotted = host.ends_with('.') ? host.substr(0, host.size() - 1) : host;
  const std::size_t lastDot = dotted.rfind('.');
  if (!EndsInNumber(lastDot == std::string_view::npos ? dotted : dotted.substr(lastDot + 1))) {
    parsed.kind = UrlHost::Kind::kName;
    parsed.text = std::string(host.ends_with('.') ? host.substr(0, host.size() - 1) : host);
    for (char& c : parsed.text) c = Lower(c);
    if (parsed.text.empty()) parsed.kind = UrlHost::Kind::kInvalid;
    return parsed;
  }
  std::array<std::uint64_t, 4> parts{};
  std::size_t count = 0;
  for (std::size_t at = 0;;) {
    if (count == parts.size()) return parsed;
    const std::size_t dot = dotted.find('.', at);
    const std::string_view label = dotted.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    if (label.empty()) return parsed;
    const std::optional<std::uint64_t> value = PartValue(label);
    if (!value) return parsed;
    parts[count++] = *value;
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  const std::span<std::uint64_t> values(parts.data(), count);
  // Every part but the last is one octet; the last fills the remaining octets.
  for (std::size_t i = 0; i + 1 < values.size(); ++i) {
    if (values[i] > 255) return parsed;
  }
  const std::size_t lastOctets = 5 - values.size();
  if (values.back() >= (std::uint64_t{1} << (8 * lastOctets))) return parsed;
  std::uint32_t address = static_cast<std::uint32_t>(values.back());
  for (std::size_t i = 0; i + 1 < values.size(); ++i) {
    address += static_cast<std::uint32_t>(values[i]) << (8 * (3 - i));
  }
  parsed.kind = UrlHost::Kind::kIPv4;
  for (int i = 0; i < 4; ++i) parsed.ipv4[i] = static_cast<std::uint8_t>(address >> (8 * (3 - i)));
  parsed.text.clear();
  return parsed;
}
