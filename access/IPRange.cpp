/*
 * Compares IPv4 addresses octet by octet and times of day by local hour and minute, and turns a
 * range into text. Contains rests on CompareAddresses, so both ends of a range count and a range
 * whose from lies above its to contains nothing. ParseTimeOfDay accepts loose text and brings it
 * into a valid time on a fixed date.
 */
#include "access/IPRange.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "common/Text.h"

namespace {

// A number read as scanf's "%d" reads it, advancing text past it; numbers beyond int saturate.
std::optional<int> ReadDecimal(std::string_view& text) {
  const DecimalNumber number = ScanDecimal(text);
  // Without digits the text stays unadvanced, so the caller sees the same characters again.
  if (number.digits.empty()) return std::nullopt;
  text = number.rest;
  return static_cast<int>(
      std::clamp<long long>(number.Value(), std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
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
  // Out-of-range numbers go to the nearest limit: "25:10" becomes 23:10 and "8:75" becomes 8:59,
  // while "9" alone gives 9:00.
  hour = std::clamp(hour, 0, 23);
  minute = std::clamp(minute, 0, 59);
  return Time(2000, 1, 1, hour, minute, 0);
}

int CompareTimeOfDay(const Time& t1, const Time& t2) {
  const int hours = Sign(t1.GetHour() - t2.GetHour());
  if (hours != 0) return hours;
  return Sign(t1.GetMinute() - t2.GetMinute());
}
