// Template tokens with the machine's account, and the header block of a served file.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <ostream>
#include <string>

#include "common/Files.h"
#include "common/ResourceString.h"
#include "platform/diagnostics/DiagnosticLog.h"
#include "service/wwwsocket/ResponsePages.h"
#include "service/wwwsocket/WWWSocket.h"
#include "settings/Settings.h"
#include "tests/unit/gateway/GatewayTestSupport.h"

namespace {

// Checks how page text is filled with a machine's account values, what header block precedes a
// file, and which page a browser gets in place of the one it asked for. The token cases call the
// replacement function directly. The template tests store a machine record in the registry, let a
// new gateway load it, and compare the filled text. The page tests send through a connected stream
// pair: the status is the return value, while the body is read from the far end, and each read
// empties the stream for the next answer.
struct TokenCase {
  const char* name;
  const char* text;
  const char* token;
  const char* value;
  const char* result;
};

void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class Token : public GatewayTest, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(Token, ReplacesExactOccurrences) {
  EXPECT_EQ(ResponsePages::ReplaceToken(GetParam().text, GetParam().token, GetParam().value), GetParam().result);
}

// The value is put in without being searched again: in ValueNotScannedAgain it is the token
// itself, and a search that restarted at the beginning would find it without end. Names match by
// case, and a near miss such as a blank before the @ stays as text.
INSTANTIATE_TEST_SUITE_P(
    Cases, Token,
    ::testing::Values(
        TokenCase{"One", "<!--@minsleft--> <!--@secsleft-->", "minsleft", "2", "2 <!--@secsleft-->"},
        TokenCase{"ThreeTimes", "a<!--@rate-->b<!--@rate-->c<!--@rate-->", "rate", "5.00", "a5.00b5.00c5.00"},
        TokenCase{"Adjacent", "<!--@rate--><!--@rate-->", "rate", "x", "xx"},
        TokenCase{"UpperCaseNameUntouched", "<!--@MINSLEFT-->", "minsleft", "2", "<!--@MINSLEFT-->"},
        TokenCase{"ValueNotScannedAgain", "<!--@rate-->.", "rate", "<!--@rate-->", "<!--@rate-->."},
        TokenCase{"MalformedUntouched", "<!--@rate->  <!-- @rate-->", "rate", "x", "<!--@rate->  <!-- @rate-->"},
        TokenCase{"NoOccurrence", "plain text", "rate", "x", "plain text"}),
    [](const auto& info) { return std::string(info.param.name); });

class Template : public GatewayTest {
 protected:
  static constexpr const char* kAddress = "192.168.0.7";
  // The last two tokens must come out unchanged: one has the name in capitals, the other is
  // unknown.
  static constexpr const char* kAllTokens =
      "<!--@minssinceactivated-->:<!--@secssinceactivated-->|<!--@minsleft--> <!--@secsleft-->|"
      "<!--@rate-->|<!--@MINSLEFT-->|<!--@foo-->";

  // One machine record in the Clients section, with times relative to now.
  void StoreMachine(std::int64_t activatedOffset, std::int64_t expiryOffset) {
    // Read once, so that both times of the record count from the same instant.
    const std::int64_t now = Now();
    WriteProfileInt("Clients", "address", 1);
    WriteProfileString("Clients", "Address0", kAddress);
    WriteTimeBlock("TimeActivated0", Time(now + activatedOffset));
    WriteTimeBlock("Expiry0", Time(now + expiryOffset));
  }

  // Applies the template within one second, so the offsets above hold exactly.
  std::string Apply(std::int64_t activatedOffset, std::int64_t expiryOffset, const std::string& text) {
    // Minutes and seconds are worked out from the clock, so a second that passes midway would
    // shift them by one. Such a result is dropped and the whole sequence runs again, at most five
    // times.
    for (int attempt = 0; attempt < 5; ++attempt) {
      WaitForFreshSecond();
      const std::int64_t before = Now();
      DestroyGateway();  // saves its records; the next one loads the record stored below
      // Stored while no gateway exists: a gateway destroyed after this point would save its own
      // records over it.
      StoreMachine(activatedOffset, expiryOffset);
      WWWSocket browser(&Gateway(), true);
      browser.SetAddressText(kAddress);
      std::string result = ResponsePages(browser).ApplyTemplate(text);
      if (Now() == before) return result;
    }
    // ADD_FAILURE records the failure and lets the function go on to its return; the fatal FAIL()
    // cannot be used in a function that returns a value.
    ADD_FAILURE() << "could not run within one second";
    return {};
  }
};

// 125 seconds since activation are 2:5, without a leading zero, and 150 seconds left are 2 and 30.
// No rate is written here, so 5.00 is the default.
TEST_F(Template, FillsAccountTokens) {
  EXPECT_EQ(Apply(-125, 150, kAllTokens), "2:5|2 30|5.00|<!--@MINSLEFT-->|<!--@foo-->");
}

// Division truncates toward zero, so -90 seconds give -90 / 60 = -1 and -90 % 60 = -30: both parts
// carry the sign.
TEST_F(Template, ExpiredAccountGivesNegativeValues) {
  EXPECT_EQ(Apply(-3600, -90, "<!--@minsleft--> <!--@secsleft-->"), "-1 -30");
}

TEST_F(Template, RateFromRegistry) {
  WriteRate("Machines", "hourlyRate", 2.5);
  EXPECT_EQ(Apply(0, 60, "<!--@rate-->"), "2.50");
}

// Without a record even the rate token stays, although the rate is not part of a machine's record.
TEST_F(Template, MachineWithoutRecordUnchanged) {
  WWWSocket browser(&Gateway(), true);
  browser.SetAddressText("10.9.9.9");
  EXPECT_EQ(ResponsePages(browser).ApplyTemplate(kAllTokens), kAllTokens);
}

// "A" an upper-case letter, "a" a lower-case one, "0" a digit, "S" a sign; others as they are.
bool MatchesMask(std::string_view text, std::string_view mask) {
  // Equal lengths are needed before the loop, which uses one index for both texts.
  if (text.size() != mask.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The character functions of the C library are undefined for negative values, which a plain
    // char can hold.
    const auto c = static_cast<unsigned char>(text[i]);
    const bool ok = mask[i] == 'A'   ? std::isupper(c) != 0
                    : mask[i] == 'a' ? std::islower(c) != 0
                    : mask[i] == '0' ? std::isdigit(c) != 0
                    : mask[i] == 'S' ? (c == '+' || c == '-')
                                     : c == static_cast<unsigned char>(mask[i]);
    if (!ok) return false;
  }
  return true;
}

// The date changes from run to run, so the fixed text before and after it is compared exactly and
// what remains in between is held against a mask.
TEST_F(GatewayTest, FileHeadersWithoutExtensionHaveNoContentType) {
  const std::string headers = ResponsePages::BuildFileHeaders("README", 1234);
  const std::string_view first = "HTTP/1.0 200 Document Follows\r\n";
  const std::string_view rest = "Server: Quillgate\r\nContent-Length: 1234\r\n\r\n";
  // Both pieces must be present before the length of the middle is worked out, as that unsigned
  // subtraction would wrap on a shorter text.
  ASSERT_TRUE(headers.starts_with(first)) << headers;
  ASSERT_TRUE(headers.ends_with(rest)) << headers;
  const std::string_view date =
      std::string_view(headers).substr(first.size(), headers.size() - first.size() - rest.size());
  // The mask fixes the length too, so an extra Content-Type line in the middle would fail here.
  EXPECT_TRUE(MatchesMask(date, "Date: Aaa, 00 Aaa 0000 00:00:00 GMT\r\n")) << date;
}

// 5368709120 is 5 * 2^30; held in 32 bits it would become 1073741824.
TEST_F(GatewayTest, FileHeadersCarrySizesBeyondTwoGibibytes) {
  EXPECT_NE(ResponsePages::BuildFileHeaders("disk.img", 5368709120LL).find("\r\nContent-Length: 5368709120\r\n\r\n"),
            std::string::npos);
}

TEST_F(GatewayTest, FileHeadersCarryTypeFromMimeTable) {
  const std::string headers = ResponsePages::BuildFileHeaders("notes.txt", 5);
  const auto type = headers.find("Server: Quillgate\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n");
  EXPECT_NE(type, std::string::npos) << headers;
}

// Only the text after the last dot counts, in either case. An unknown last extension gives an
// empty type and does not fall back to the one before it.
TEST_F(GatewayTest, ContentTypeByLastExtension) {
  const struct {
    const char* fileName;
    const char* type;
  } cases[] = {{"notes.txt", "text/plain"},
               {"NOTES.TXT", "text/plain"},
               {"page.htm", "text/html"},
               {"archive.txt.qgz", "application/x-quill"},
               {"archive.qgz.unknownext", ""},
               {"README", ""},
               {"trailing.", ""}};
  for (const auto& c : cases) EXPECT_EQ(ResponsePages::GetContentType(c.fileName), c.type) << c.fileName;
}

// A browser connection over a local stream pair: what the gateway sends is read at the other end.
class PageTest : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    browser_ = std::make_unique<WWWSocket>(&Gateway(), true);
    ASSERT_TRUE(browser_->Attach(fds_[0], 0));
    browser_->SetAddressText("10.0.0.5");
    // The gateway's end stays open, so a blocking read would wait for more once the stream is
    // drained; now it returns -1 and ends the loop in SentBody.
    fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    // Pages are served from the pages folder (and the installation folder the build fixed).
    pages_ = PagesFolder();
    std::filesystem::create_directories(pages_);
  }
  void TearDown() override {
    // The socket was given a pointer to the gateway, so it goes before the base fixture is torn
    // down.
    browser_.reset();
    close(fds_[1]);
    std::error_code ignored;
    std::filesystem::remove_all(pages_, ignored);
    GatewayTest::TearDown();
  }
  // The body of what was sent, after the header block.
  std::string SentBody() {
    std::string sent;
    char chunk[4096];
    for (ssize_t n; (n = read(fds_[1], chunk, sizeof chunk)) > 0;) sent.append(chunk, static_cast<std::size_t>(n));
    const auto end = sent.find("\r\n\r\n");
    // The marker makes a comparison fail with the received text visible when no blank line was
    // sent.
    return end == std::string::npos ? "<no header block>" + sent : sent.substr(end + 4);
  }
  std::string WriteFile(const char* name, const std::string& text) {
    const std::string path = (pages_ / name).string();
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the path is returned.
    std::ofstream(path) << text;
    return path;
  }

  // The first end belongs to the browser connection, the second to the test. With -1, closing an
  // end that was not opened fails without touching another descriptor.
  int fds_[2] = {-1, -1};
  std::unique_ptr<WWWSocket> browser_;
  std::filesystem::path pages_;
};

TEST_F(PageTest, NoAccessPageIsTheBuiltInTextWithoutFile) {
  WriteProfileString("Setup", "Directory", pages_.string());
  EXPECT_EQ(ResponsePages(*browser_).SendNoAccessPage().status, 403);
  EXPECT_EQ(SentBody(), LoadResourceString(1057));
}

TEST_F(PageTest, NoAccessFileIsSentWithoutSubstitution) {
  // Gives the machine a record, so the untouched token below shows that this page is not filled
  // in, rather than that no account was found.
  Gateway().EnsureMachine("10.0.0.5");
  WriteProfileString("Setup", "Directory", pages_.string());
  WriteFile("NoAccess.htm", "<p>left: <!--@minsleft--></p>");
  EXPECT_EQ(ResponsePages(*browser_).SendNoAccessPage().status, 403);
  EXPECT_EQ(SentBody(), "<p>left: <!--@minsleft--></p>");
}

// Setup\Directory names where NoAccess.htm is looked for, but not where pages may come from: one
// in a folder elsewhere is not served.
TEST_F(PageTest, NoAccessFileOutsideThePageFoldersIsNotServed) {
  Gateway().EnsureMachine("10.0.0.5");
  // The process number keeps test processes that run at the same time out of each other's folder.
  const std::filesystem::path elsewhere = TestRoot() / ("elsewhere-" + std::to_string(getpid()));
  std::filesystem::create_directories(elsewhere);
  std::ofstream(elsewhere / "NoAccess.htm") << "from elsewhere";
  WriteProfileString("Setup", "Directory", elsewhere.string());
  EXPECT_EQ(ResponsePages(*browser_).SendNoAccessPage().status, 403);
  EXPECT_EQ(SentBody(), LoadResourceString(1057));
  std::filesystem::remove_all(elsewhere);
}

// A response file outside the installation folder and the pages folder is never read: the
// built-in page goes, and the diagnostic line names the setting and the reason.
TEST_F(PageTest, ResponseFilesOutsideThePageFoldersAreRefused) {
  Gateway().EnsureMachine("10.0.0.5");
  WriteProfileString("Setup", "Directory", pages_.string());
  const std::filesystem::path pagesFolder = PagesFolder();
  std::filesystem::create_directories(pagesFolder);
  std::ofstream(pagesFolder / "special.htm") << "from the pages folder";
  WriteProfileInt("SpecialRequests", "entries", 2);
  // This device can be read without end, so the place has to be checked before any reading.
  WriteProfileString("SpecialRequests", "responseFile1", "/dev/zero");
  EXPECT_EQ(ResponsePages(*browser_).SendSpecialResponse((pagesFolder / "special.htm").string()).status, 200);
  // Also empties the stream, so the next SentBody begins with the second answer.
  EXPECT_EQ(SentBody(), "from the pages folder");

  EnableDiagnosticLog(true);
  ::testing::internal::CaptureStderr();
  const int status = ResponsePages(*browser_).SendSpecialResponse("/dev/zero").status;
  const std::string log = ::testing::internal::GetCapturedStderr();
  EnableDiagnosticLog(false);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(SentBody(), LoadResourceString(1058));
  EXPECT_NE(log.find("page file \"/dev/zero\" (SpecialRequests\\responseFile1) is not served"), std::string::npos)
      << log;
  std::filesystem::remove_all(pagesFolder);
}

TEST_F(PageTest, MissingSpecialResponseIsPageUnavailable) {
  Gateway().EnsureMachine("10.0.0.5");
  EXPECT_EQ(ResponsePages(*browser_).SendSpecialResponse((pages_ / "absent.htm").string()).status, 404);
  EXPECT_EQ(SentBody(), LoadResourceString(1058));
}

// A page file that exists but cannot be read (here a folder of that name) leaves the built-in
// text, as a missing one does.
TEST_F(PageTest, UnreadablePageFilesFallBackToTheBuiltInText) {
  Gateway().EnsureMachine("10.0.0.5");
  WriteProfileString("Setup", "Directory", pages_.string());
  // On Linux a folder can be opened for reading and fails at the first read, so finding or opening
  // the name is not enough.
  std::filesystem::create_directory(pages_ / "NoAccess.htm");
  std::filesystem::create_directory(pages_ / "special.htm");
  EXPECT_EQ(ResponsePages(*browser_).SendNoAccessPage().status, 403);
  EXPECT_EQ(SentBody(), LoadResourceString(1057));
  EXPECT_EQ(ResponsePages(*browser_).SendSpecialResponse((pages_ / "special.htm").string()).status, 404);
  EXPECT_EQ(SentBody(), LoadResourceString(1058));
}

TEST_F(PageTest, SpecialResponseIsFilledIn) {
  Gateway().EnsureMachine("10.0.0.5");
  WriteProfileString("Setup", "Directory", pages_.string());
  const std::string path = WriteFile("special.htm", "rate <!--@rate--> <!--@other-->");
  EXPECT_EQ(ResponsePages(*browser_).SendSpecialResponse(path).status, 200);
  EXPECT_EQ(SentBody(), "rate 5.00 <!--@other-->");
}

}  // namespace
