/*
 * Turns what an operator types into seconds or a Time, and turns seconds back into text for the
 * screen. The parsers read numbers through ReadWhole, check their ranges, and write their output
 * argument only when they return true. Calendar dates go through Time, so they depend on the
 * process's time zone. Two fixed local times serve as marks, which FormatLocalTime and
 * FormatTimeLeft test for before they format anything.
 */
#include "console/AccountText.h"

#include <charconv>
#include <cstdio>
#include <ctime>

#include "common/Text.h"

namespace {

// Succeeds only if the number fills the whole text: "90" is read, while "90m", " 90", "+90" and a
// value too large for 64 bits are not. A minus sign is accepted, so callers check the range
// themselves.
bool ReadWhole(std::string_view text, std::int64_t& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool ParseDuration(std::string_view text, std::int64_t& seconds) {
  // 2^40 hours is about 4 * 10^15 seconds, so neither the products nor their sum below can
  // overflow 64 bits.
  constexpr std::int64_t kMax = std::int64_t{1} << 40;
  if (text.empty()) return false;
  std::int64_t total = 0;
  if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    std::int64_t hours = 0, minutes = 0;
    const std::string_view minuteText = text.substr(colon + 1);
    if (!ReadWhole(text.substr(0, colon), hours) || minuteText.size() != 2 || !ReadWhole(minuteText, minutes) ||
        hours < 0 || hours > kMax || minutes < 0 || minutes > 59)
      return false;
    // "1:30" gives 3600 + 1800 = 5400.
    total = hours * 3600 + minutes * 60;
  } else if (std::int64_t minutes = 0; ReadWhole(text, minutes)) {
    if (minutes < 0 || minutes > kMax) return false;
    total = minutes * 60;
  } else {
    // Units in falling order, each at most once: h, then m, then s.
    constexpr std::string_view kUnits = "hms";
    constexpr std::int64_t kScale[] = {3600, 60, 1};
    std::size_t nextUnit = 0;
    while (!text.empty()) {
      const auto digits = text.find_first_not_of("0123456789");
      // Refuses a unit without a number ("h") and a number without a unit ("1h30").
      if (digits == 0 || digits == std::string_view::npos) return false;
      // Searching from nextUnit enforces the order: after "30m" the search starts at "s", so a
      // following "1h" or second "5m" fails.
      const auto unit = kUnits.find(text[digits], nextUnit);
      std::int64_t value = 0;
      if (unit == std::string_view::npos || !ReadWhole(text.substr(0, digits), value) || value > kMax) return false;
      // "1h30m" adds 1 * 3600, then 30 * 60, giving 5400.
      total += value * kScale[unit];
      nextUnit = unit + 1;
      text.remove_prefix(digits + 1);
    }
  }
  if (total <= 0) return false;
  seconds = total;
  return true;
}

std::string FormatHoursMinutes(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char text[32];
  // Hours are not wrapped into days: 90000 seconds show as "25:00".
  std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds / 60 % 60));
  return text;
}

std::string FormatHoursMinutesSeconds(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char text[40];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  return text;
}

namespace {

// Three numbers separated by `separator`, each read whole.
bool SplitThree(std::string_view text, char separator, std::int64_t (&numbers)[3], int& count) {
  count = 0;
  while (count < 3) {
    const auto at = text.find(separator);
    if (!ReadWhole(text.substr(0, at), numbers[count])) return false;
    ++count;
    // Fewer than three parts also succeed; count tells the caller how many were read.
    if (at == std::string_view::npos) return true;
    text.remove_prefix(at + 1);
  }
  return false;  // a fourth part
}

}  // namespace

bool ParseLocalDateTime(std::string_view date, std::string_view time, Time& result) {
  std::int64_t d[3] = {}, t[3] = {};
  int dateParts = 0, timeParts = 0;
  std::int64_t year = 0, month = 0, day = 0;
  // A dash anywhere means year first; otherwise the day comes first, separated by slashes.
  if (date.find('-') != std::string_view::npos) {
    if (!SplitThree(date, '-', d, dateParts) || dateParts != 3) return false;
    year = d[0], month = d[1], day = d[2];
  } else {
    if (!SplitThree(date, '/', d, dateParts) || dateParts != 3) return false;
    day = d[0], month = d[1], year = d[2];
  }
  // Without seconds, as in "18:30", t[2] keeps its initial 0.
  if (!SplitThree(time, ':', t, timeParts) || timeParts < 2) return false;
  // These checks also make the narrowing to int below lossless.
  if (year < 1970 || year > 2038 || month < 1 || month > 12 || day < 1 || day > 31 || t[0] < 0 || t[0] > 23 ||
      t[1] < 0 || t[1] > 59 || t[2] < 0 || t[2] > 59)
    return false;
  const Time made(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day), static_cast<int>(t[0]),
                  static_cast<int>(t[1]), static_cast<int>(t[2]));
  // A day the month does not have (31 April) would carry over into the next month.
  if (made.GetTime() < 0 || made.GetDay() != day || made.GetMonth() != month) return false;
  result = made;
  return true;
}

// A rate of 2.5 for 5400 seconds gives "3.75".
std::string FormatPrice(double rate, std::int64_t seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", rate * static_cast<double>(seconds) / 3600.0);
  return text;
}

std::string FormatRateText(double rate) { return ShortestDecimal(rate); }

namespace {

// The accounts' two marks: an expiry that never comes, and a time never activated.
bool IsNeverExpires(std::int64_t seconds) { return seconds == Time(2036, 12, 31, 23, 59, 0).GetTime(); }
// Built from local fields, so the matching count of seconds differs between time zones; only an
// exact match counts.
bool IsNeverActivated(std::int64_t seconds) { return seconds == Time(1971, 1, 1, 0, 0, 0).GetTime(); }

}  // namespace

bool IsNoLimitExpiry(std::int64_t expiry) { return IsNeverExpires(expiry); }
bool IsNeverActivatedTime(std::int64_t activated) { return IsNeverActivated(activated); }

// For a no-limit expiry secondsLeft is ignored.
std::string FormatTimeLeft(std::int64_t secondsLeft, std::int64_t expiry) {
  return IsNeverExpires(expiry) ? "no limit" : FormatHoursMinutes(secondsLeft);
}

std::string FormatLocalTime(std::int64_t seconds) {
  if (IsNeverExpires(seconds)) return "never";
  if (IsNeverActivated(seconds)) return "-";
  return Time(seconds).Format("%Y-%m-%d %H:%M");
}

// The marks get no special text here and come out as ordinary dates.
std::string FormatIsoTime(std::int64_t seconds) {
  std::string text = Time(seconds).Format("%Y-%m-%dT%H:%M:%S%z");
  // strftime's offset is "+0100"; ISO 8601's extended form wants "+01:00".
  if (text.size() < 5) return text;
  // Index of the offset's last two digits, before which the colon goes.
  const std::size_t minutes = text.size() - 2;
  return text.substr(0, minutes) + ':' + text.substr(minutes);
}
