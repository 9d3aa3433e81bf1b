// The shared readers: decimal numbers, ';'-lists, IPv4 address text and little-endian blocks.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "common/DateTime.h"
#include "common/IPv4Address.h"
#include "common/LittleEndian.h"
#include "common/Text.h"

namespace {

TEST(ScanDecimal, FindsSignAndDigitsAsScanfDoes) {
  // White space and one sign may precede the digits, but the sign must touch them; when no digit
  // follows, rest is the whole text again. For the long row of nines, eleven digits give
  // 99999999999, still below 10^11, so a twelfth is taken; the remaining digits no longer change
  // the value but are consumed, leaving rest empty.
  const struct {
    const char* text;
    bool number;
    long long value;
    const char* rest;
  } cases[] = {
      {"42", true, 42, ""},
      {" \t\n-17x", true, -17, "x"},
      {"+8:30", true, 8, ":30"},
      {"007", true, 7, ""},
      {"", false, 0, ""},
      {"-", false, 0, "-"},
      {"+ 5", false, 0, "+ 5"},
      {"x12", false, 0, "x12"},
      // Magnitudes stop growing once they reach 10^11: no text overflows.
      {"99999999999999999999999", true, 999999999999LL, ""},
      {"-2147483648", true, -2147483648LL, ""},
  };
  for (const auto& c : cases) {
    const DecimalNumber n = ScanDecimal(c.text);
    // Empty digits are the only sign of "no number" here, because Value() is 0 for that as well as
    // for a real zero.
    EXPECT_EQ(!n.digits.empty(), c.number) << '"' << c.text << '"';
    EXPECT_EQ(n.Value(), c.value) << '"' << c.text << '"';
    EXPECT_EQ(n.rest, c.rest) << '"' << c.text << '"';
    EXPECT_EQ(DecimalAt(c.text), c.value) << '"' << c.text << '"';
  }
}

TEST(ScanThreeNumbers, NeedsThreeIntsWithTheSeparator) {
  // White space may stand before a number but not before a separator: " 1/ 2/-3" is read, "1 /2/3"
  // is not. Text after the third number is ignored. 2147483648 is one more than an int holds and
  // fails the whole scan.
  const struct {
    const char* text;
    char separator;
    bool read;
    int a, b, c;
  } cases[] = {
      {"31/12/2000", '/', true, 31, 12, 2000}, {" 1/ 2/-3 and more", '/', true, 1, 2, -3},
      {"23:59:59", ':', true, 23, 59, 59},     {"1/2", '/', false, 0, 0, 0},
      {"1 /2/3", '/', false, 0, 0, 0},         {"1:2:3", '/', false, 0, 0, 0},
      {"2147483648/1/1", '/', false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    int numbers[3] = {};
    EXPECT_EQ(ScanThreeNumbers(c.text, c.separator, numbers), c.read) << '"' << c.text << '"';
    // After a failed scan the contents of the array are left unchecked, so callers should not rely
    // on them.
    if (c.read) {
      EXPECT_EQ(numbers[0], c.a);
      EXPECT_EQ(numbers[1], c.b);
      EXPECT_EQ(numbers[2], c.c);
    }
  }
}

TEST(SplitList, TrimsPiecesAndDropsEmptyOnes) {
  using List = std::vector<std::string_view>;
  EXPECT_EQ(SplitList(""), List{});
  EXPECT_EQ(SplitList(" ; ;;"), List{});
  EXPECT_EQ(SplitList("server1"), List{"server1"});
  // Only the ends of a piece are trimmed, so "c d" keeps its inner space. The pieces are string
  // views, not copies, and the text they were cut from must outlive them.
  EXPECT_EQ(SplitList(" a.lan ;b\t;; c d ;"), (List{"a.lan", "b", "c d"}));
  EXPECT_EQ(SplitList("1-2,3", ','), (List{"1-2", "3"}));
}

TEST(Trim, TakesWhiteSpaceOffBothEndsOnly) {
  const struct {
    std::string_view text, trimmed;
  } cases[] = {
      {"", ""}, {" \t\r\n\f\v", ""}, {"a", "a"}, {"  gzip , chunked\t", "gzip , chunked"}, {"\vx y\f", "x y"},
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.text), c.trimmed) << "'" << c.text << "'";
}

TEST(EqualsIgnoringCase, FoldsAsciiLettersOnly) {
  EXPECT_TRUE(EqualsIgnoringCase("Content-Length", "cONTENT-lENGTH"));
  EXPECT_TRUE(BeginsWithIgnoringCase("HTTP://Example.org", "http://"));
  EXPECT_FALSE(EqualsIgnoringCase("Host", "Hosts"));
  // '@' and '`' lie next to the letters; bytes past ASCII are compared as they are.
  EXPECT_FALSE(EqualsIgnoringCase("@", "`"));
  // These pairs, like '@' and '`', differ only in bit 0x20, just as 'A' (0x41) and 'a' (0x61) do.
  // Folding case by setting that bit without checking for a letter would wrongly make them equal.
  EXPECT_FALSE(EqualsIgnoringCase("\xC9", "\xE9"));
  EXPECT_FALSE(EqualsIgnoringCase("[", "{"));
}

TEST(IPv4Address, FormatsAndReadsStrictly) {
  EXPECT_EQ(FormatAddress(AddressOctets{0, 0, 0, 0}), "0.0.0.0");
  EXPECT_EQ(FormatAddress(AddressOctets{255, 10, 1, 200}), "255.10.1.200");
  const unsigned char raw[4] = {127, 0, 0, 1};
  EXPECT_EQ(FormatAddress(raw), "127.0.0.1");

  // White space is allowed around the address but not within it, and each part needs digits
  // without a sign. Leading zeros do not mean octal: "010" is 10, not 8.
  const struct {
    const char* text;
    bool valid;
    AddressOctets octets;
  } cases[] = {
      {"192.168.1.10", true, {192, 168, 1, 10}},
      {" 10.0.0.255\t", true, {10, 0, 0, 255}},
      {"010.001.0.9", true, {10, 1, 0, 9}},
      {"256.0.0.1", false, {}},
      {"1.2.3", false, {}},
      {"1.2.3.4.5", false, {}},
      {"1.2.3.4567", false, {}},
      {"1. 2.3.4", false, {}},
      {"+1.2.3.4", false, {}},
      {"1..3.4", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    AddressOctets octets{};
    EXPECT_EQ(ParseStrictAddress(c.text, octets), c.valid) << '"' << c.text << '"';
    if (c.valid) {
      EXPECT_EQ(octets, c.octets) << '"' << c.text << '"';
    }
  }
}

TEST(LittleEndian, LowestByteFirstWhateverTheMachine) {
  std::string bytes;
  AppendLittleEndian32(bytes, 0x12345678u);
  AppendLittleEndian32(bytes, static_cast<std::uint32_t>(-2));
  AppendLittleEndian64(bytes, 0x0102030405060708ull);
  // The length of 16 (4 + 4 + 8) is given so that the comparison covers the three blocks whatever
  // bytes they hold. -2 is stored as 0xFFFFFFFE and so begins with fe.
  EXPECT_EQ(bytes, std::string("\x78\x56\x34\x12\xfe\xff\xff\xff\x08\x07\x06\x05\x04\x03\x02\x01", 16));
  EXPECT_EQ(ReadLittleEndian32(bytes), 0x12345678u);
  // The second argument is a byte offset: the second number starts at 4, the 64-bit one at 8.
  EXPECT_EQ(static_cast<std::int32_t>(ReadLittleEndian32(bytes, 4)), -2);
  EXPECT_EQ(ReadLittleEndian64(bytes, 8), 0x0102030405060708ull);
  // Runs in the compiler, so WriteLittleEndian and ReadLittleEndian must stay constexpr or this
  // file no longer builds.
  static_assert([] {
    unsigned char block[2] = {};
    WriteLittleEndian(0xBEEF, block, 2);
    return block[0] == 0xEF && block[1] == 0xBE && ReadLittleEndian(block, 2) == 0xBEEF;
  }());
}

}  // namespace
