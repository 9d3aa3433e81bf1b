#include "access/IPRange.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a decimal integer as scanf's "%d" does: leading white space, an optional sign, then at
// least one digit. Advances text past what was read. Numbers beyond int saturate.
std::optional<int> ReadDecimal(std::string_view& text) {
  std::size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= text.size() || !IsDigit(text[i])) return std::nullopt;
  constexpr long long kLimit = static_cast<long long>(std::numeric_limits<int>::max()) + 1;
  long long value = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    value = std::min(value * 10 + (text[i] - '0'), kLimit);
  }
  text.remove_prefix(i);
  if (negative) value = -value;
  return static_cast<int>(std::clamp<long long>(value, std::numeric_limits<int>::min(),
                                                std::numeric_limits<int>::max()));
}

// The low 8 bits of the number atoi reads at the start of part: white space, an optional sign,
// digits. Kept modulo 256 while reading, so long digit runs cannot overflow.
std::uint8_t LowOctetOf(std::string_view part) {
  std::size_t i = 0;
  while (i < part.size() && IsSpace(part[i])) ++i;
  bool negative = false;
  if (i < part.size() && (part[i] == '+' || part[i] == '-')) {
    negative = part[i] == '-';
    ++i;
  }
  unsigned value = 0;
  for (; i < part.size() && IsDigit(part[i]); ++i) {
    value = (value * 10 + static_cast<unsigned>(part[i] - '0')) & 0xFFu;
  }
  if (negative) value = (0x100u - value) & 0xFFu;
  return static_cast<std::uint8_t>(value);
}

std::string FormatAddress(const AddressOctets& octets) {
  char text[16];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", octets[0], octets[1], octets[2], octets[3]);
  return text;
}

int Sign(int difference) { return difference < 0 ? -1 : (difference > 0 ? 1 : 0); }

}  // namespace

bool IPRange::Contains(const AddressOctets& address) const {
  return CompareAddresses(address, from) >= 0 && CompareAddresses(address, to) <= 0;
}

bool IPRange::IsSingleAddress() const { return from == to; }

std::string IPRange::Format() const {
  std::string text = FormatAddress(from);
  if (!IsSingleAddress()) {
    text += " - ";
    text += FormatAddress(to);
  }
  if (always == 0) {
    text += " (";
    text += start.Format("%H:%M");
    text += "-";
    text += stop.Format("%H:%M");
    text += ")";
  }
  return text;
}

int CompareAddresses(const AddressOctets& a, const AddressOctets& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

Time ParseTimeOfDay(std::string_view text) {
  int hour = 0;
  int minute = 0;
  // "%d:%d": the colon must follow the hour directly; what cannot be read keeps its 0.
  if (const auto h = ReadDecimal(text)) {
    hour = *h;
    if (!text.empty() && text.front() == ':') {
      text.remove_prefix(1);
      if (const auto m = ReadDecimal(text)) minute = *m;
    }
  }
  hour = std::clamp(hour, 0, 23);
  minute = std::clamp(minute, 0, 59);
  return Time(2000, 1, 1, hour, minute, 0);
}

int CompareTimeOfDay(const Time& t1, const Time& t2) {
  const int hours = Sign(t1.GetHour() - t2.GetHour());
  if (hours != 0) return hours;
  return Sign(t1.GetMinute() - t2.GetMinute());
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
