/*
 * Checks the rules for one address range and for admission by a list of them: comparing and
 * parsing addresses, times of day, the daily window, the text form and the final decision. Tests
 * build ranges with Range, which goes through ParseTimeOfDay, and ask about moments built with At.
 * Both work in local time, so the fixture sets a fixed zone before the test body runs. Many
 * failure messages are themselves made with Format, so a change to Format can alter them too.
 */
#include "access/IPRange.h"

#include <gtest/gtest.h>

#include <string>

#include "access/AccessList.h"
#include "tests/unit/access/ScopedTimeZone.h"

namespace {

AddressOctets A(int a, int b, int c, int d) {
  return {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(c),
          static_cast<std::uint8_t>(d)};
}

// Gives the range equal ends, which makes Format print a single address; a new range is open
// always, so no window is added.
std::string Dotted(const AddressOctets& address) {
  IPRange single;
  single.from = single.to = address;
  return single.Format();
}

std::string Hm(const Time& t) { return t.Format("%H:%M"); }

// A day in local time, away from any date the stored times carry.
Time At(int hour, int minute, int second = 0) { return Time(2026, 3, 10, hour, minute, second); }

// Without times the range keeps its default always flag of 1 and is open at all hours. The stop
// text is read only when start is given, so pass both or neither. The texts become instants in the
// time zone in force at the call.
std::unique_ptr<IPRange> Range(AddressOctets from, AddressOctets to, const char* start = nullptr,
                               const char* stop = nullptr) {
  auto range = std::make_unique<IPRange>();
  range->from = from;
  range->to = to;
  if (start != nullptr) {
    range->always = 0;
    range->start = ParseTimeOfDay(start);
    range->stop = ParseTimeOfDay(stop);
  }
  return range;
}

class IPRangeTest : public ::testing::Test {
 protected:
  ScopedTimeZone zone_{kZoneEast};
};

TEST_F(IPRangeTest, NewRangeIsTheNullAddressOpenAtAllTimes) {
  const IPRange range;
  EXPECT_EQ(range.from, A(0, 0, 0, 0));
  EXPECT_EQ(range.to, A(0, 0, 0, 0));
  EXPECT_EQ(range.always, 1);
  EXPECT_EQ(range.start.GetTime(), 0);
  EXPECT_EQ(range.stop.GetTime(), 0);
  EXPECT_EQ(range.Format(), "0.0.0.0");
}

TEST_F(IPRangeTest, CompareAddressesOrdersOctetsAsUnsignedFirstOctetFirst) {
  const struct {
    AddressOctets a, b;
    int expected;
  } cases[] = {
      {A(200, 0, 0, 1), A(100, 0, 0, 1), 1},  // 200 would be negative as a signed byte
      {A(100, 0, 0, 1), A(200, 0, 0, 1), -1},
      {A(1, 255, 255, 255), A(2, 0, 0, 0), -1},  // the first octet outweighs all others
      {A(10, 0, 0, 2), A(10, 0, 0, 1), 1},
      {A(10, 1, 0, 0), A(10, 0, 255, 255), 1},
      {A(192, 168, 1, 10), A(192, 168, 1, 10), 0},
      {A(255, 255, 255, 255), A(0, 0, 0, 0), 1},
  };
  // The result is compared exactly, so CompareAddresses has to return -1, 0 or 1 and not just the
  // right sign.
  for (const auto& c : cases) {
    EXPECT_EQ(CompareAddresses(c.a, c.b), c.expected) << Dotted(c.a) << " vs " << Dotted(c.b);
  }
}

TEST_F(IPRangeTest, ContainsIncludesBothEnds) {
  const auto subnet = Range(A(10, 0, 0, 0), A(10, 0, 0, 255));
  const auto wide = Range(A(100, 0, 0, 1), A(200, 0, 0, 1));
  const auto single = Range(A(10, 0, 0, 7), A(10, 0, 0, 7));
  const struct {
    const IPRange& range;
    AddressOctets address;
    bool expected;
  } cases[] = {
      {*subnet, A(10, 0, 0, 0), true},  {*subnet, A(10, 0, 0, 255), true},     {*subnet, A(10, 0, 0, 128), true},
      {*subnet, A(10, 0, 1, 0), false}, {*subnet, A(9, 255, 255, 255), false}, {*wide, A(150, 0, 0, 0), true},
      {*wide, A(200, 0, 0, 1), true},   {*wide, A(200, 0, 0, 2), false},       {*wide, A(100, 0, 0, 0), false},
      {*single, A(10, 0, 0, 7), true},  {*single, A(10, 0, 0, 8), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.range.Contains(c.address), c.expected) << c.range.Format() << " contains " << Dotted(c.address);
  }
}

TEST_F(IPRangeTest, FormatShowsRangeAndWindow) {
  const struct {
    std::unique_ptr<IPRange> range;
    const char* expected;
  } cases[] = {
      {Range(A(10, 0, 0, 7), A(10, 0, 0, 7)), "10.0.0.7"},
      {Range(A(10, 0, 0, 7), A(10, 0, 0, 7), "22:00", "06:00"), "10.0.0.7 (22:00-06:00)"},
      {Range(A(192, 168, 1, 10), A(192, 168, 1, 99), "8:30", "17:00"), "192.168.1.10 - 192.168.1.99 (08:30-17:00)"},
      {Range(A(0, 0, 0, 0), A(255, 255, 255, 255)), "0.0.0.0 - 255.255.255.255"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.range->Format(), c.expected);

  // Any non-zero always flag hides the window.
  const auto flagged = Range(A(10, 0, 0, 7), A(10, 0, 0, 7), "22:00", "06:00");
  flagged->always = -1;
  EXPECT_EQ(flagged->Format(), "10.0.0.7");
}

TEST_F(IPRangeTest, ParseTimeOfDayReadsHourAndMinuteAndClamps) {
  // Hour and minute are limited to 0-23 and 0-59, so 25:75 becomes 23:59. Text that does not fit
  // ends the reading and leaves the rest at 0: "9 :30" gives 9:00 because a space comes before the
  // colon, and "x:30" gives 0:00 because the hour already failed. Seconds are ignored.
  const struct {
    const char* text;
    int hour, minute;
  } cases[] = {
      {"25:75", 23, 59},    {"7", 7, 0},
      {"", 0, 0},           {"08:30", 8, 30},
      {"-3:-5", 0, 0},      {"abc", 0, 0},
      {"12:", 12, 0},       {" 9: 5", 9, 5},
      {"9 :30", 9, 0},      {"x:30", 0, 0},
      {"23:59:59", 23, 59}, {"99999999999999999999:1", 23, 1},  // a huge hour clamps instead of overflowing
  };
  for (const auto& c : cases) {
    // Always 1 January 2000, whole minutes, in local time.
    EXPECT_EQ(ParseTimeOfDay(c.text), Time(2000, 1, 1, c.hour, c.minute, 0))
        << '"' << c.text << "\" gave " << ParseTimeOfDay(c.text).Format("%Y-%m-%d %H:%M:%S");
  }
}

TEST_F(IPRangeTest, CompareTimeOfDayIgnoresDateAndSeconds) {
  // The comparison does not wrap at midnight: 23:59 counts as later than 0:00. Windows that cross
  // midnight are handled in IsOpenAt.
  const struct {
    Time t1, t2;
    int expected;
  } cases[] = {
      {At(8, 0), At(8, 0, 59), 0},
      {Time(2000, 1, 1, 8, 0, 0), Time(2030, 7, 4, 8, 0, 30), 0},
      {Time(2030, 7, 4, 7, 59, 59), Time(2000, 1, 1, 8, 0, 0), -1},
      {At(9, 0), At(8, 59), 1},
      {At(9, 1), At(10, 0), -1},  // hour first, then minute
      {At(23, 59), At(0, 0), 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareTimeOfDay(c.t1, c.t2), c.expected) << Hm(c.t1) << " vs " << Hm(c.t2);
  }
}

TEST_F(IPRangeTest, ParseDottedAddressKeepsLowBitsAndZeroFillsMissingParts) {
  // Each part keeps its low 8 bits: 300 gives 300 - 256 = 44, 1000 gives 1000 - 768 = 232 and -1
  // gives 255. A missing, empty or non-numeric part gives 0 without moving the parts after it, and
  // a fifth part is ignored.
  const struct {
    const char* text;
    AddressOctets expected;
  } cases[] = {
      {"192.168.1.10", A(192, 168, 1, 10)},
      {"300.0.0.1", A(44, 0, 0, 1)},
      {"255.256.511.1000", A(255, 0, 255, 232)},
      {"-1.0.0.0", A(255, 0, 0, 0)},
      {"10.0.0", A(10, 0, 0, 0)},
      {"", A(0, 0, 0, 0)},
      {"a.b.c.d", A(0, 0, 0, 0)},
      {"1.2.3.4.5", A(1, 2, 3, 4)},
      {" 7.8x.9.10", A(7, 8, 9, 10)},
      {"1..3.4", A(1, 0, 3, 4)},
  };
  for (const auto& c : cases) {
    AddressOctets octets = A(0xAA, 0xAA, 0xAA, 0xAA);  // every octet must be written
    ParseDottedAddress(c.text, octets);
    EXPECT_EQ(octets, c.expected) << '"' << c.text << "\" gave " << Dotted(octets);
  }
}

TEST_F(IPRangeTest, WindowIsOpenBetweenStartAndStopByHourAndMinute) {
  // Both ends count to the whole minute, so a stop of 17:00 still holds at 17:00:59 and ends at
  // 17:01. A start later than the stop crosses midnight: 22:00-06:00 is open at 23:15 and 06:00
  // but not at 12:00. Equal times mean open all day.
  const struct {
    const char *start, *stop;
    Time now;
    bool open;
  } cases[] = {
      {"08:00", "17:00", At(8, 0), true},   {"08:00", "17:00", At(17, 0, 59), true},
      {"08:00", "17:00", At(12, 30), true}, {"08:00", "17:00", At(17, 1), false},
      {"08:00", "17:00", At(7, 59), false}, {"08:00", "17:00", At(7, 59, 59), false},
      {"22:00", "06:00", At(23, 15), true}, {"22:00", "06:00", At(0, 0), true},
      {"22:00", "06:00", At(6, 0), true},   {"22:00", "06:00", At(22, 0), true},
      {"22:00", "06:00", At(6, 1), false},  {"22:00", "06:00", At(21, 59), false},
      {"22:00", "06:00", At(12, 0), false}, {"09:00", "09:00", At(9, 0), true},
      {"09:00", "09:00", At(3, 0), true},   {"09:00", "09:00", At(8, 59), true},
      {"09:00", "09:00", At(23, 59), true},
  };
  for (const auto& c : cases) {
    const auto range = Range(A(10, 0, 0, 1), A(10, 0, 0, 1), c.start, c.stop);
    EXPECT_EQ(IsOpenAt(*range, c.now), c.open) << c.start << "-" << c.stop << " at " << c.now.Format("%H:%M:%S");
  }
}

TEST_F(IPRangeTest, AlwaysFlagOverridesAClosedWindow) {
  auto range = Range(A(10, 0, 0, 1), A(10, 0, 0, 1), "08:00", "17:00");
  // Shows that the window is closed at 20:00, so the second answer can come only from the flag.
  ASSERT_FALSE(IsOpenAt(*range, At(20, 0)));
  range->always = 2;  // any non-zero value
  EXPECT_TRUE(IsOpenAt(*range, At(20, 0)));
}

TEST_F(IPRangeTest, AdmissionNeedsOneContainingRangeOpenNow) {
  AccessList closedThenOpen;
  closedThenOpen.push_back(Range(A(10, 0, 0, 0), A(10, 0, 0, 255), "08:00", "17:00"));
  closedThenOpen.push_back(Range(A(10, 0, 0, 5), A(10, 0, 0, 9), "18:00", "23:00"));
  AccessList openElsewhere;  // the open range does not hold the address
  openElsewhere.push_back(Range(A(10, 0, 0, 0), A(10, 0, 0, 255), "08:00", "17:00"));
  openElsewhere.push_back(Range(A(10, 0, 1, 0), A(10, 0, 1, 255)));
  const AccessList empty;
  AccessList outsideOpen;  // a range beyond the local network, open now
  outsideOpen.push_back(Range(A(203, 0, 113, 0), A(203, 0, 113, 255)));

  const struct {
    const char* what;
    int allowAll;
    const AccessList& list;
    AddressOctets address;
    bool admitted;
  } cases[] = {
      {"closed range, then open range", 0, closedThenOpen, A(10, 0, 0, 7), true},
      {"only the closed range holds it", 0, closedThenOpen, A(10, 0, 0, 20), false},
      {"open range holds another address", 0, openElsewhere, A(10, 0, 0, 7), false},
      {"no range holds it", 0, closedThenOpen, A(192, 168, 0, 1), false},
      {"empty list", 0, empty, A(10, 0, 0, 7), false},
      {"allow-all, empty list", 1, empty, A(10, 0, 0, 7), true},
      {"allow-all ignores closed ranges", 1, openElsewhere, A(10, 0, 0, 7), true},
      {"allow-all, a source beyond the local network", 1, empty, A(203, 0, 113, 7), false},
      {"allow-all, beyond the local network in an open range", 1, outsideOpen, A(203, 0, 113, 7), true},
      {"allow-all, beyond the local network outside the ranges", 1, outsideOpen, A(198, 51, 100, 7), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AdmitsAddress(c.allowAll, c.list, c.address, At(20, 0)), c.admitted) << c.what;
  }

  // The order of the ranges does not matter.
  AccessList openThenClosed;
  // Moving leaves null pointers in closedThenOpen, so this has to come after the loop, whose table
  // refers to that list.
  openThenClosed.push_back(std::move(closedThenOpen[1]));
  openThenClosed.push_back(std::move(closedThenOpen[0]));
  EXPECT_TRUE(AdmitsAddress(0, openThenClosed, A(10, 0, 0, 7), At(20, 0)));
}

TEST_F(IPRangeTest, StoredTimesAreInstantsSoTheWindowMovesWithTheTimeZone) {
  const auto range = Range(A(10, 0, 0, 1), A(10, 0, 0, 1), "08:00", "17:00");
  // The change has to follow Range, which fixed the instants in UTC+3: 08:00 there is 05:00 UTC,
  // shown as 00:00 in UTC-5, and 17:00 becomes 09:00. The fixture still restores the earlier TZ,
  // since Set does not touch the saved value.
  ScopedTimeZone::Set(kZoneWest);  // eight hours behind the zone the times were made in
  EXPECT_EQ(range->Format(), "10.0.0.1 (00:00-09:00)");
  EXPECT_TRUE(IsOpenAt(*range, At(0, 30)));
  EXPECT_FALSE(IsOpenAt(*range, At(12, 0)));
}

}  // namespace
