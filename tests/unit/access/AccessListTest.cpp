/*
 * Checks how the access list is written to and read from the profile store, down to single bytes,
 * and how a loaded list then decides on an address. Tests write through SaveAccessList or straight
 * into the store, then read back through LoadAccessList or the raw profile calls, so saving and
 * loading are each held against fixed bytes. The fixture sets up a temporary folder before the
 * first test and gives each test its own key, so values do not carry over. TwoRanges and
 * kTwoRangesStored describe the same list and must change together.
 */
#include "access/AccessList.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "settings/Settings.h"
#include "tests/unit/access/ScopedTimeZone.h"

namespace {

AddressOctets A(int a, int b, int c, int d) {
  return {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(c),
          static_cast<std::uint8_t>(d)};
}

// Takes start and stop as raw instants rather than clock text, so a test can fix the exact four
// bytes stored for each.
std::unique_ptr<IPRange> Range(AddressOctets from, AddressOctets to, std::int32_t always, std::int64_t start,
                               std::int64_t stop) {
  auto range = std::make_unique<IPRange>();
  range->from = from;
  range->to = to;
  range->always = always;
  range->start = Time(start);
  range->stop = Time(stop);
  return range;
}

// Builds the string one byte at a time so that zero bytes survive; a plain string literal would
// end at the first one.
std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (const int v : values) bytes.push_back(static_cast<char>(v));
  return bytes;
}

// The two-range list of the byte-layout test, in its stored form.
const std::string kTwoRangesStored = Bytes({
    0x02, 0x00, 0x00, 0x00,                          // count 2
    192,  168,  1,    10,   192,  168,  1,    99,    // from, to
    0x00, 0x00, 0x00, 0x00,                          // always 0
    0x78, 0x56, 0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF,  // start 0x12345678, stop -2
    10,   0,    0,    7,    10,   0,    0,    7,     //
    0x01, 0x00, 0x00, 0x00,                          // always 1
    0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x80,  // start 0, stop INT32_MIN + 1
});

// Builds a fresh list on each call because the list owns its ranges through unique_ptr and cannot
// be copied.
AccessList TwoRanges() {
  AccessList list;
  list.push_back(Range(A(192, 168, 1, 10), A(192, 168, 1, 99), 0, 0x12345678, -2));
  list.push_back(Range(A(10, 0, 0, 7), A(10, 0, 0, 7), 1, 0, -0x7FFFFFFF));
  return list;
}

void ExpectSameRange(const IPRange& actual, const IPRange& expected) {
  EXPECT_EQ(actual.from, expected.from);
  EXPECT_EQ(actual.to, expected.to);
  EXPECT_EQ(actual.always, expected.always);
  EXPECT_EQ(actual.start.GetTime(), expected.start.GetTime());
  EXPECT_EQ(actual.stop.GetTime(), expected.stop.GetTime());
}

// Every test works in a profile key of its own inside one temporary registry.
class AccessListTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qg-access-XXXXXX").string();
    // mkdtemp replaces the six X characters inside pattern, so only after this call does pattern
    // name the real folder.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    registry_ = pattern;
    setenv("QUILLGATE_REGISTRY", pattern.c_str(), 1);
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    std::filesystem::remove_all(registry_, ignored);
  }
  void SetUp() override {
    SetProfileKey("QuillgateTest", ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  static std::string StoredRanges() {
    std::string bytes;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and would not
    // compile in a function that returns a string.
    EXPECT_TRUE(GetProfileBinary("Access", "ranges", bytes));
    return bytes;
  }

  ScopedTimeZone zone_{kZoneEast};
  static inline std::filesystem::path registry_;
};

TEST_F(AccessListTest, NoAccessValuesAdmitsEveryone) {
  AccessList list;
  int allowAll = -1;
  LoadAccessList(list, allowAll);
  EXPECT_EQ(allowAll, 1);
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(AdmitsAddress(allowAll, list, A(10, 0, 0, 1), Time(2026, 3, 10, 3, 0, 0)));
}

TEST_F(AccessListTest, RangesAreIgnoredWhileAllowAllIsOn) {
  ASSERT_TRUE(WriteProfileBinary("Access", "ranges", kTwoRangesStored));
  // The missing case has to run first, because later turns leave allowAll in the same key.
  for (const int stored : {-1, 1, 5}) {  // missing (default 1), then non-zero values
    if (stored != -1) {
      ASSERT_TRUE(WriteProfileInt("Access", "allowAll", stored));
    }
    AccessList list;
    int allowAll = 0;
    LoadAccessList(list, allowAll);
    EXPECT_EQ(allowAll, stored == -1 ? 1 : stored);
    EXPECT_TRUE(list.empty()) << "allowAll " << stored;
  }
}

TEST_F(AccessListTest, SaveWritesTheStoredFormByteForByte) {
  ASSERT_TRUE(SaveAccessList(TwoRanges(), 0));

  const std::string stored = StoredRanges();
  // A 4-byte count plus two entries of 20 bytes each make 44. Stopping here on another size keeps
  // the loop from indexing past the expected bytes.
  ASSERT_EQ(stored.size(), 44u);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(static_cast<std::uint8_t>(stored[i]), static_cast<std::uint8_t>(kTwoRangesStored[i])) << "byte " << i;
  }
  EXPECT_EQ(GetProfileInt("Access", "allowAll", 1), 0);
}

TEST_F(AccessListTest, LoadGivesBackWhatWasSavedInOrder) {
  const AccessList saved = TwoRanges();
  ASSERT_TRUE(SaveAccessList(saved, 0));

  AccessList loaded;
  int allowAll = 1;
  LoadAccessList(loaded, allowAll);
  EXPECT_EQ(allowAll, 0);
  ASSERT_EQ(loaded.size(), saved.size());
  for (std::size_t i = 0; i < saved.size(); ++i) ExpectSameRange(*loaded[i], *saved[i]);
}

TEST_F(AccessListTest, SaveStoresTheListEvenWithAllowAllOn) {
  ASSERT_TRUE(SaveAccessList(TwoRanges(), 1));
  EXPECT_EQ(StoredRanges(), kTwoRangesStored);
  EXPECT_EQ(GetProfileInt("Access", "allowAll", 0), 1);

  // A later save replaces the whole value, down to the empty list.
  ASSERT_TRUE(SaveAccessList(AccessList{}, 0));
  // An empty list is stored as a count of zero, not as a missing value.
  EXPECT_EQ(StoredRanges(), Bytes({0, 0, 0, 0}));
  AccessList list;
  int allowAll = 1;
  LoadAccessList(list, allowAll);
  EXPECT_EQ(allowAll, 0);
  EXPECT_TRUE(list.empty());
}

TEST_F(AccessListTest, LoadReadsOnlyWholeEntriesTheCountAllows) {
  const std::string firstEntry = kTwoRangesStored.substr(4, 20);
  const std::string bothEntries = kTwoRangesStored.substr(4);
  const auto withCount = [](std::initializer_list<int> count, const std::string& entries) {
    return Bytes(count) + entries;
  };
  // The number loaded is the smaller of the count and the whole entries present, and none for a
  // negative count. Count 3 with 40 + 19 bytes gives 2, since 59 bytes hold two whole entries;
  // count 0x7FFFFFFF with 20 bytes gives 1.
  const struct {
    const char* what;
    bool present;  // false: no "ranges" value
    std::string bytes;
    std::size_t entries;
  } cases[] = {
      {"absent", false, "", 0},
      {"empty value", true, "", 0},
      {"shorter than the count", true, Bytes({2, 0, 0}), 0},
      {"count 0 with an entry", true, withCount({0, 0, 0, 0}, firstEntry), 0},
      {"negative count", true, withCount({0xFF, 0xFF, 0xFF, 0xFF}, bothEntries), 0},
      {"most negative count", true, withCount({0, 0, 0, 0x80}, bothEntries), 0},
      {"count 1 of 2 stored", true, withCount({1, 0, 0, 0}, bothEntries), 1},
      {"count 2 exact", true, kTwoRangesStored, 2},
      {"count 3, two whole entries and a part", true, withCount({3, 0, 0, 0}, bothEntries + firstEntry.substr(0, 19)),
       2},
      {"huge count, one entry", true, withCount({0xFF, 0xFF, 0xFF, 0x7F}, firstEntry), 1},
  };
  const AccessList expected = TwoRanges();
  for (const auto& c : cases) {
    SetProfileKey("QuillgateTest", std::string("LoadCase ") + c.what);
    // Without this value allowAll would default to 1 and the check for 0 below would fail.
    ASSERT_TRUE(WriteProfileInt("Access", "allowAll", 0));
    if (c.present) {
      ASSERT_TRUE(WriteProfileBinary("Access", "ranges", c.bytes)) << c.what;
    }
    AccessList list;
    int allowAll = 1;
    LoadAccessList(list, allowAll);
    EXPECT_EQ(allowAll, 0) << c.what;
    ASSERT_EQ(list.size(), c.entries) << c.what;
    for (std::size_t i = 0; i < list.size(); ++i) ExpectSameRange(*list[i], *expected[i]);
    // With allow-all off, an empty list refuses every address.
    EXPECT_EQ(AdmitsAddress(allowAll, list, A(10, 0, 0, 7), Time(2026, 3, 10, 3, 0, 0)), c.entries == 2) << c.what;
  }
}

}  // namespace
