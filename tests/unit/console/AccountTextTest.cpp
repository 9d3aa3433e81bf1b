// The console's readers of what an operator types (durations, dates) and the ACCOUNTS line.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>

#include "common/AccountRecord.h"
#include "console/AccountText.h"

namespace {

// Pins the process to UTC, so the epoch seconds written into the date tests hold on a machine in
// another zone.
class LocalUtc : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // The C library's local-time functions may keep the zone they read earlier; tzset makes them
    // take up the new TZ.
    tzset();
  }
};

// A bare number counts minutes, so "90" is 90 * 60 = 5400 seconds, while "1:30" is hours and
// two-digit minutes below 60. Units must run from larger to smaller without repeating, which
// refuses "1m1h" and "1h1h". A total of zero is refused as well, and so is a number too big for 64
// bits.
TEST(Duration, ReadsEveryFormAndRefusesTheRest) {
  const struct {
    const char* text;
    bool ok;
    std::int64_t seconds;
  } cases[] = {
      {"90", true, 5400}, {"90m", true, 5400},  {"1h30m", true, 5400}, {"2h", true, 7200},
      {"45s", true, 45},  {"1h1s", true, 3601}, {"1:30", true, 5400},  {"0:05", true, 300},
      {"", false, 0},     {"0", false, 0},      {"0m", false, 0},      {"-5", false, 0},
      {"m", false, 0},    {"1m1h", false, 0},   {"1h1h", false, 0},    {"1x", false, 0},
      {"1:3", false, 0},  {"1:60", false, 0},   {"1.5h", false, 0},    {"99999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    // The result is compared only for accepted text; what a refusal leaves in it is not pinned
    // here.
    std::int64_t seconds = -1;
    EXPECT_EQ(ParseDuration(c.text, seconds), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(seconds, c.seconds) << c.text;
    }
  }
}

// Seconds are cut off, not rounded, so 59 gives "0:00". Hours do not wrap into days: 100 * 3600 +
// 61 is 100 hours, 1 minute and 1 second, shown as "100:01". Negative input shows as zero.
TEST(Duration, HoursAndMinutes) {
  EXPECT_EQ(FormatHoursMinutes(5400), "1:30");
  EXPECT_EQ(FormatHoursMinutes(59), "0:00");
  EXPECT_EQ(FormatHoursMinutes(-10), "0:00");
  EXPECT_EQ(FormatHoursMinutes(100 * 3600 + 61), "100:01");
  // With seconds, as qgctl shows what the gateway stored: under a minute is not nothing.
  EXPECT_EQ(FormatHoursMinutesSeconds(45), "0:00:45");
  EXPECT_EQ(FormatHoursMinutesSeconds(-1), "0:00:00");
  // The LL suffix is needed because 359999999 * 3600 does not fit in an int.
  EXPECT_EQ(FormatHoursMinutesSeconds(359999999LL * 3600 + 3599), "359999999:59:59");
}

// Both date orders, with or without seconds in the time, must give the same instant. Fields out of
// range are refused where mktime would carry them over, for example 30 February into March.
TEST_F(LocalUtc, DatesInBothFormsAndNoCarryOver) {
  Time t;
  ASSERT_TRUE(ParseLocalDateTime("2030-06-15", "18:30", t));
  EXPECT_EQ(t.GetTime(), 1907778600);
  ASSERT_TRUE(ParseLocalDateTime("15/6/2030", "18:30:00", t));
  EXPECT_EQ(t.GetTime(), 1907778600);
  // Only the first element spells out std::pair: the list's element type is deduced from it, and
  // the bare braces after it convert to that type.
  for (const auto& [date, time] : {std::pair{"2030-02-30", "10:00"},
                                   {"2030-13-01", "10:00"},
                                   {"2030-06-15", "24:00"},
                                   {"2030-06-15", "10"},
                                   {"2030-06", "10:00"},
                                   {"2039-01-01", "10:00"},
                                   {"2030-06-15-1", "10:00"},
                                   {"x", "10:00"}})
    EXPECT_FALSE(ParseLocalDateTime(date, time, t)) << date << " " << time;
}

// Two instants are markers, not dates to show: the last minute of 2036 reads "never" and the start
// of 1971 reads "-".
TEST_F(LocalUtc, TimesAsShownAndInIso) {
  EXPECT_EQ(FormatLocalTime(1907778600), "2030-06-15 18:30");
  EXPECT_EQ(FormatLocalTime(Time(2036, 12, 31, 23, 59, 0).GetTime()), "never");
  EXPECT_EQ(FormatLocalTime(Time(1971, 1, 1, 0, 0, 0).GetTime()), "-");
  EXPECT_EQ(FormatIsoTime(1907778600), "2030-06-15T18:30:00+00:00");
}

// The price is rate * seconds / 3600 with two decimals: 2.5 * 5400 / 3600 = 3.75, and 5 * 60 /
// 3600 = 0.083 shows as "0.08". A rate is shown without padding zeros.
TEST(Price, AtTheHourlyRate) {
  EXPECT_EQ(FormatPrice(2.5, 5400), "3.75");
  EXPECT_EQ(FormatPrice(5, 60), "0.08");
  EXPECT_EQ(FormatRateText(2.5), "2.5");
  EXPECT_EQ(FormatRateText(0.1), "0.1");
}

TEST(AccountLine, RoundTripsAndRefusesBrokenLines) {
  AccountRecord record{"192.168.1.23", 2000000000, 1900000000, 3600, 2};
  AccountRecord read;
  ASSERT_TRUE(ParseAccountLine(FormatAccountLine(record), read));
  EXPECT_EQ(read.address, "192.168.1.23");
  EXPECT_EQ(read.expiry, 2000000000);
  EXPECT_EQ(read.activated, 1900000000);
  EXPECT_EQ(read.secondsLeft, 3600);
  EXPECT_EQ(read.browsers, 2);
  EXPECT_EQ(StateOf(read), AccountState::kBrowsing);
  // Exactly five fields with one space between them are accepted: the refused lines have none,
  // four, six, a letter in a number, or a doubled space.
  for (const char* line : {"", "1.2.3.4 1 2 3", "1.2.3.4 1 2 3 4 5", "1.2.3.4 1 2 x 4", "1.2.3.4  1 2 3 4"})
    EXPECT_FALSE(ParseAccountLine(line, read)) << line;
  // Having no seconds left outranks open browsers: three browsers with 0 seconds is "no time", not
  // browsing.
  EXPECT_EQ(StateText(StateOf({"a", 0, 0, 0, 3})), "no time");
  EXPECT_EQ(StateText(StateOf({"a", 0, 0, 5, 0})), "idle");
}

}  // namespace
