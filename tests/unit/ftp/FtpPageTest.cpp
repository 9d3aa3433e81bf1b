/*
 * Checks the text steps that turn an FTP URL into a directory page: decoding escapes, taking the
 * typecode off the path, building entry URLs and writing the HTML. Percent-encoding happens when
 * an entry's URL is built, and HTML escaping when the page is written, so the two are tested
 * apart. The page tests compare exact markup, spaces and CR LF included, with the zone fixed
 * because the dates are shown in local time.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Time.h"
#include "service/wwwsocket/FtpListing.h"
#include "service/wwwsocket/FtpUrl.h"
#include "tests/unit/access/ScopedTimeZone.h"

namespace {

// A '%' without two hex digits after it is kept and reading goes on at the next character: in
// "%%41" the first '%' stays and "%41" becomes 'A'.
TEST(FtpDecodeUrl, DecodesEscapesAndKeepsStrayPercents) {
  const struct {
    const char* text;
    const char* decoded;
  } cases[] = {
      {"plain.txt", "plain.txt"},
      {"my%20file.txt", "my file.txt"},
      {"%4A%4a", "JJ"},
      {"%41%42c%43", "ABcC"},
      {"100%", "100%"},
      {"100%2", "100%2"},
      {"%zz%41", "%zzA"},
      {"%%41", "%A"},
      {"a%00b", "ab"},   // a decoded 0 adds nothing
      {"%2541", "%41"},  // decoded text is not decoded again
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecodeUrl(c.text), c.decoded);
  }
}

// The whole text must be hex: "4A" is 4 * 16 + 10 = 74, while "4g" gives -1 although it starts
// with a digit. The value -1 cannot be mistaken for a byte, since two digits reach 255 at most.
TEST(FtpDecodeUrl, HexValueReadsEitherCase) {
  const struct {
    const char* text;
    int value;
  } cases[] = {{"4A", 74}, {"4a", 74}, {"20", 32}, {"fF", 255}, {"0", 0}, {"10", 16}, {"zz", -1}, {"4g", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(HexValue(c.text), c.value);
  }
}

// The typecode comes off the last segment in either case; anything else stays part of the name.
TEST(FtpTypecode, IsTakenOffTheLastSegment) {
  const struct {
    const char* path;
    FtpTypecode type;
    const char* rest;
  } cases[] = {
      {"/pub/a.txt;type=i", FtpTypecode::kImage, "/pub/a.txt"},
      {"/pub/a.txt;type=a", FtpTypecode::kAscii, "/pub/a.txt"},
      {"/pub/a.txt;TYPE=A", FtpTypecode::kAscii, "/pub/a.txt"},
      {"/pub/;type=d", FtpTypecode::kDirectory, "/pub/"},
      {"/pub;Type=D", FtpTypecode::kDirectory, "/pub"},
      {"/my%20file;type=I", FtpTypecode::kImage, "/my%20file"},
      {";type=i", FtpTypecode::kImage, ""},
      {"/pub/a.txt", FtpTypecode::kNone, "/pub/a.txt"},
      {"/pub/a.txt;type=x", FtpTypecode::kNone, "/pub/a.txt;type=x"},
      {"/pub/a.txt;type=ii", FtpTypecode::kNone, "/pub/a.txt;type=ii"},
      {"/pub/a.txt;type=", FtpTypecode::kNone, "/pub/a.txt;type="},
      {"/dir;type=i/a.txt", FtpTypecode::kNone, "/dir;type=i/a.txt"},
      {"/pub/a.txt%3Btype=i", FtpTypecode::kNone, "/pub/a.txt%3Btype=i"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // TakeFtpTypecode shortens the string it is given, so it works on a copy, and the rest is
    // compared only after the call. Without a typecode the path must come back unchanged.
    std::string path = c.path;
    EXPECT_EQ(TakeFtpTypecode(path), c.type);
    EXPECT_EQ(path, c.rest);
  }
}

// The zone and the two instants shared by the page tests; under another zone the expected dates
// and hours would differ.
class FtpListingPage : public ::testing::Test {
 protected:
  ScopedTimeZone zone_{"UTC0"};
  // 18 December 2026 09:05 and 17:30 UTC.
  const Time morning_{1797584700};
  // 30300 seconds after the morning, which is 8 hours 25 minutes: an hour past noon shows how the
  // page writes it.
  const Time evening_{1797615000};
};

// The last field marks a directory: its size of 4096 is not shown, the column reads "Directory"
// and the plain-text part has "-". The hour stays in 24-hour form next to the AM or PM, as in
// "17:30PM". Entries appear in the order given.
TEST_F(FtpListingPage, RootPageHasNoParentLine) {
  const std::vector<FtpEntry> entries = {
      {"pub", "ftp://127.0.0.1/pub", morning_, 4096, 1},
      {"a.txt", "ftp://127.0.0.1/a.txt", evening_, 1234, 0},
  };
  EXPECT_EQ(BuildFtpListingPage("/", entries, "127.0.0.1"),
            "<HTML><HEAD><TITLE>Root Directory at 127.0.0.1</TITLE>\r\n"
            "<H2>Root Directory at 127.0.0.1</H2><PRE><PRE>\r\n\r\n"
            "<HR>"
            "<PRE>12/18/26 09:05AM  Directory   <A HREF=\"ftp://127.0.0.1/pub\">pub</A>"
            "<SCRIPT type=\"text/plain\">18-Dec-2026 09:05 -</SCRIPT>\r\n"
            "<PRE>12/18/26 17:30PM         1234 <A HREF=\"ftp://127.0.0.1/a.txt\">a.txt</A>"
            "<SCRIPT type=\"text/plain\">18-Dec-2026 17:30 1234</SCRIPT>\r\n");
}

// Sizes are right-aligned in 13 columns: "0" gets 12 spaces before it and "2147483647" gets 3. The
// 4700000000 entry shows that a size beyond 32 bits is printed whole.
TEST_F(FtpListingPage, SubdirectoryPageHasParentLineAndPadsSizes) {
  const std::vector<FtpEntry> entries = {
      {"tiny", "ftp://h/pub/tiny", morning_, 0, 0},
      {"huge.iso", "ftp://h/pub/huge.iso", morning_, 2147483647, 0},
      {"dvd.iso", "ftp://h/pub/dvd.iso", morning_, 4700000000LL, 0},
  };
  const std::string page = BuildFtpListingPage("/pub/", entries, "h");
  EXPECT_EQ(page,
            "<HTML><HEAD><TITLE>Directory of /pub/ at h</TITLE>\r\n"
            "<H2>Directory of /pub/ at h</H2><PRE><PRE>\r\n\r\n"
            "<HR>"
            "<PRE>                              <A HREF=\"../\"><B>Parent Directory</B></A>\r\n"
            "<PRE>12/18/26 09:05AM            0 <A HREF=\"ftp://h/pub/tiny\">tiny</A>"
            "<SCRIPT type=\"text/plain\">18-Dec-2026 09:05 0</SCRIPT>\r\n"
            "<PRE>12/18/26 09:05AM   2147483647 <A HREF=\"ftp://h/pub/huge.iso\">huge.iso</A>"
            "<SCRIPT type=\"text/plain\">18-Dec-2026 09:05 2147483647</SCRIPT>\r\n"
            "<PRE>12/18/26 09:05AM   4700000000 <A HREF=\"ftp://h/pub/dvd.iso\">dvd.iso</A>"
            "<SCRIPT type=\"text/plain\">18-Dec-2026 09:05 4700000000</SCRIPT>\r\n");
  // The link of the parent line starts in the column of the entries' links.
  const auto parent = page.find("<A HREF=\"../\"") - page.find("<PRE>                ");
  // Both offsets are counted from their own line's "<PRE>": 5 characters for the tag, 16 for date
  // and time, 13 for the size and 1 space make 35. A change to the width of the size column must
  // be matched in the parent line.
  const auto firstEntry = page.find("<A HREF=\"ftp://h/pub/tiny\"") - page.find("<PRE>12/18/26");
  EXPECT_EQ(parent, firstEntry);
}

// Names and URLs come from the server, so the five characters < > " ' & are replaced in the link
// text and in the HREF alike. The builder does not percent-encode: the spaces in the URL stay as
// they are.
TEST_F(FtpListingPage, EscapesServerNamesAndUrls) {
  const std::vector<FtpEntry> entries = {
      {"<img src=x onerror=alert(1)>\"q'&.txt", "ftp://h/<img src=x onerror=alert(1)>\"q'&.txt", morning_, 1234, 0},
  };
  const std::string page = BuildFtpListingPage("/", entries, "h");
  // The raw tag must appear nowhere on the page, whichever place the name was written to.
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_NE(page.find("<PRE>12/18/26 09:05AM         1234 "
                      "<A HREF=\"ftp://h/&lt;img src=x onerror=alert(1)&gt;&quot;q&#39;&amp;.txt\">"
                      "&lt;img src=x onerror=alert(1)&gt;&quot;q&#39;&amp;.txt</A><SCRIPT"),
            std::string::npos);
}

// The title and heading show the requested path decoded and escaped; a directory URL without
// its closing '/' gets "./" as its parent link, which a browser resolves to the parent.
TEST_F(FtpListingPage, TitleIsDecodedAndEscaped) {
  // Decoding has to come before escaping: "%3C" holds nothing to escape, and would turn into a
  // bare '<' if it were decoded last. The empty entry list still gives a page with its parent
  // line.
  const std::string page = BuildFtpListingPage("/pub/%3Cscript%3E%20x", {}, "h");
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_TRUE(
      page.starts_with("<HTML><HEAD><TITLE>Directory of /pub/&lt;script&gt; x at h</TITLE>\r\n"
                       "<H2>Directory of /pub/&lt;script&gt; x at h</H2>"))
      << page;
  EXPECT_NE(page.find("<A HREF=\"./\"><B>Parent Directory</B></A>"), std::string::npos);
}

// The directory is split at '/', empty segments are dropped ("//pub//" gives "/pub") and the rest
// is encoded byte by byte, so the two UTF-8 bytes C3 A9 become "%C3%A9". A '%' in a name becomes
// "%25", which keeps it from being read as an escape later. Letters, digits and "-._~" stay, and a
// directory gets a closing '/', against which a browser resolves relative links.
TEST(FtpEntryUrl, EncodesEverySegment) {
  const struct {
    const char* directory;
    const char* name;
    bool isDirectory;
    const char* url;
  } cases[] = {
      {"/", "a.txt", false, "ftp://h/a.txt"},
      {"/pub", "sub", true, "ftp://h/pub/sub/"},
      {"/pub/a b%c", "x&y=z?w#v.txt", false, "ftp://h/pub/a%20b%25c/x%26y%3Dz%3Fw%23v.txt"},
      {"/caf\xC3\xA9", "\xE2\x9C\x93", true, "ftp://h/caf%C3%A9/%E2%9C%93/"},
      {"//pub//", "~n-a_m.e", false, "ftp://h/pub/~n-a_m.e"},
      {"", "x", false, "ftp://h/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FtpEntryUrl("h", c.directory, c.name, c.isDirectory), c.url) << c.directory << " " << c.name;
  }
}

}  // namespace
