#include "common/Time.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

std::tm Local(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm fields{};
  localtime_r(&t, &fields);
  return fields;
}

}  // namespace

Time::Time(int year, int month, int day, int hour, int minute, int second) {
  // The year and month fields count from 1900 and 0: numbers at the ends of int have no field.
  if (year < INT_MIN + 1900 || month == INT_MIN) {
    seconds_ = -1;
    return;
  }
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  fields.tm_isdst = -1;
  const std::time_t made = std::mktime(&fields);
  seconds_ = static_cast<std::int64_t>(made);
}

// The realtime clock other programs read: time() reads the coarse clock, which runs up to a
// scheduler tick behind, so near a second's boundary it gives the second before.
Time Time::GetCurrentTime() {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return Time(static_cast<std::int64_t>(now.time_since_epoch().count()));
}

int Time::GetYear() const { return Local(seconds_).tm_year + 1900; }
int Time::GetMonth() const { return Local(seconds_).tm_mon + 1; }
int Time::GetDay() const { return Local(seconds_).tm_mday; }
int Time::GetHour() const { return Local(seconds_).tm_hour; }
int Time::GetMinute() const { return Local(seconds_).tm_min; }
int Time::GetSecond() const { return Local(seconds_).tm_sec; }

std::string Time::Format(const char* format) const {
  const std::tm fields = Local(seconds_);
  std::vector<char> buffer(128);
  while (buffer.size() <= 65536) {
    const std::size_t written = std::strftime(buffer.data(), buffer.size(), format, &fields);
    // strftime gives 0 both for a full buffer and for an empty result; a large buffer settles it.
    if (written > 0 || buffer.size() >= 65536) return std::string(buffer.data(), written);
    buffer.resize(buffer.size() * 4);
  }
  return {};
}

std::string Time::FormatHttpDate() const {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto t = static_cast<std::time_t>(seconds_);
  std::tm fields{};
  if (gmtime_r(&t, &fields) == nullptr) return {};
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[fields.tm_wday], fields.tm_mday,
                kMonths[fields.tm_mon], fields.tm_year + 1900, fields.tm_hour, fields.tm_min, fields.tm_sec);
  return text;
}

std::int64_t Time::GetCurrentTimeMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
