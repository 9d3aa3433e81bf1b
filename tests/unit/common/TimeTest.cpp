#include <gtest/gtest.h>

#include <chrono>
#include <climits>

#include "common/DateTime.h"
#include "common/Time.h"
#include "tests/unit/access/ScopedTimeZone.h"

namespace {

TEST(Time, LocalFieldsRoundTrip) {
  const Time t(2036, 12, 31, 23, 59, 0);
  EXPECT_EQ(t.GetYear(), 2036);
  EXPECT_EQ(t.GetMonth(), 12);
  EXPECT_EQ(t.GetDay(), 31);
  EXPECT_EQ(t.GetHour(), 23);
  EXPECT_EQ(t.GetMinute(), 59);
  EXPECT_EQ(t.GetSecond(), 0);
  EXPECT_EQ(t.Format("%Y-%m-%d %H:%M:%S"), "2036-12-31 23:59:00");
  EXPECT_EQ(Time(2036, 12, 31, 23, 60, 0), Time(2037, 1, 1, 0, 0, 0)) << "numbers outside carry over";
  EXPECT_EQ(Time(2000, 1, 1, 0, 0, 1).GetTime() - Time(2000, 1, 1, 0, 0, 0).GetTime(), 1);
  EXPECT_EQ(Time().Format(""), "");
  EXPECT_EQ(Time(INT_MIN, 1, 1, 0, 0, 0), Time(-1));
  EXPECT_EQ(Time(2000, INT_MIN, 1, 0, 0, 0), Time(-1));
}

TEST(ParseDateTime, ReadsDayMonthYearThenTime) {
  struct Case {
    const char* text;
    bool ok;
    Time expected;
  };
  const Case cases[] = {
      {"31/12/2036 23:59:0", true, Time(2036, 12, 31, 23, 59, 0)},
      {"1/1/1971 0:0:0", true, Time(1971, 1, 1, 0, 0, 0)},
      {"05/06/2020  7:08:09 trailing", true, Time(2020, 6, 5, 7, 8, 9)},  // %d skips white space
      {"31/12/2036", false, {}},
      {"31/12/2036T23:59:0", false, {}},
      {"31/12 23:59:0", false, {}},
      {"31/12/2036 23:59", false, {}},
      {"31-12-2036 23:59:0", false, {}},
      {"a/b/c d:e:f", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    Time result(42);
    EXPECT_EQ(ParseDateTime(c.text, result), c.ok) << c.text;
    EXPECT_EQ(result, c.ok ? c.expected : Time(42)) << c.text;
  }
}

// HTTP's date form is UTC with fixed English names, whatever the local zone.
TEST(Time, HttpDateIsImfFixdateInGmt) {
  ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const struct {
    std::int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1797584700, "Fri, 18 Dec 2026 09:05:00 GMT"},
      {1782860459, "Tue, 30 Jun 2026 23:00:59 GMT"},  // already 1 July in the local zone
  };
  for (const auto& c : cases) EXPECT_EQ(Time(c.seconds).FormatHttpDate(), c.text);
}

// The current time never lags the realtime clock read just before it, not even at a second's
// boundary (the coarse clock does for a few milliseconds after each one).
TEST(Time, CurrentTimeIsTheRealtimeClock) {
  using namespace std::chrono;
  const auto until = steady_clock::now() + milliseconds(1200);
  long lagging = 0;
  while (steady_clock::now() < until) {
    const auto before = floor<seconds>(system_clock::now()).time_since_epoch().count();
    if (Time::GetCurrentTime().GetTime() < before) ++lagging;
  }
  EXPECT_EQ(lagging, 0);
}

}  // namespace
