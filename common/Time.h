// Seconds since 1970-01-01 00:00:00 UTC, shown and compared in local time.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

class Time {
 public:
  constexpr Time() = default;
  constexpr explicit Time(std::int64_t seconds) : seconds_(seconds) {}
  // Local calendar time; daylight saving decided by the platform (mktime with tm_isdst -1).
  // Numbers outside the calendar carry over as mktime does. Gives Time(-1) when mktime fails,
  // and for a year or month at the end of int's range, which has no calendar field.
  Time(int year, int month, int day, int hour, int minute, int second);

  static Time GetCurrentTime();
  // Milliseconds since 1970-01-01 00:00:00 UTC, for records that want more than seconds.
  static std::int64_t GetCurrentTimeMs();

  constexpr std::int64_t GetTime() const { return seconds_; }
  // Local-time fields.
  int GetYear() const;
  int GetMonth() const;
  int GetDay() const;
  int GetHour() const;
  int GetMinute() const;
  int GetSecond() const;
  // strftime in local time.
  std::string Format(const char* format) const;
  // The date form HTTP fields carry (IMF-fixdate): "Sun, 06 Nov 1994 08:49:37 GMT", in UTC and
  // with English names whatever the locale.
  std::string FormatHttpDate() const;

  constexpr auto operator<=>(const Time&) const = default;

 private:
  std::int64_t seconds_ = 0;
};
