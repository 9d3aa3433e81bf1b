#include "common/IPv4Address.h"

#include <charconv>

#include "common/Text.h"

namespace {

// The low 8 bits of the number atoi reads at the start of part. Kept modulo 256 while reading,
// so long digit runs cannot overflow.
std::uint8_t LowOctetOf(std::string_view part) {
  const DecimalNumber number = ScanDecimal(part);
  unsigned value = 0;
  for (const char digit : number.digits) value = (value * 10 + static_cast<unsigned>(digit - '0')) & 0xFFu;
  if (number.negative) value = (0x100u - value) & 0xFFu;
  return static_cast<std::uint8_t>(value);
}

}  // namespace

std::string FormatAddress(std::span<const std::uint8_t, 4> octets) {
  // Formatted by hand: every connection's address is, and a printf costs more than the rest of it.
  std::string text;
  text.reserve(15);  // "255.255.255.255" fits the string itself: no allocation
  for (std::size_t i = 0; i < octets.size(); ++i) {
    if (i > 0) text += '.';
    char digits[3];
    const auto formatted = std::to_chars(digits, digits + sizeof digits, octets[i]);
    text.append(digits, formatted.ptr);
  }
  return text;
}

void ParseDottedAddress(std::string_view text, AddressOctets& octets) {
  octets.fill(0);
  // The first three parts end at a full stop; the fourth is all the rest.
  for (std::size_t i = 0; i < octets.size(); ++i) {
    const std::size_t dot = i + 1 < octets.size() ? text.find('.') : std::string_view::npos;
    octets[i] = LowOctetOf(text.substr(0, dot));
    if (dot == std::string_view::npos) return;
    text.remove_prefix(dot + 1);
  }
}

bool ParseStrictAddress(std::string_view text, AddressOctets& octets) {
  text = Trim(text);
  for (std::size_t i = 0; i < octets.size(); ++i) {
    // Digits only: no white space or sign inside the address.
    if (text.empty() || text.front() < '0' || text.front() > '9') return false;
    const DecimalNumber number = ScanDecimal(text);
    if (number.digits.size() > 3 || number.Value() > 255) return false;
    octets[i] = static_cast<std::uint8_t>(number.Value());
    text = number.rest;
    if (i + 1 < octets.size()) {
      if (text.empty() || text.front() != '.') return false;
      text.remove_prefix(1);
    }
  }
  return text.empty();
}
