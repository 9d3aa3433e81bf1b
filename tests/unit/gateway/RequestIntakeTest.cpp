// Reading and parsing a browser's request: completeness, Content-Length, host and ports.
#include <sys/socket.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "service/settings/Settings.h"
#include "service/wwwsocket/WWWSocket.h"
#include "tests/unit/gateway/GatewayTestSupport.h"

namespace {

using namespace std::string_literals;

struct CompletenessCase {
  const char* name;
  std::string request;
  bool complete;
};

void PrintTo(const CompletenessCase& c, std::ostream* os) { *os << c.name; }

class RequestCompleteness : public GatewayTest, public ::testing::WithParamInterface<CompletenessCase> {};

TEST_P(RequestCompleteness, FollowsBlankLineAndContentLength) {
  WWWSocket socket(nullptr, true);
  socket.SetRequestText(GetParam().request);
  EXPECT_EQ(socket.IsRequestComplete(), GetParam().complete);
  EXPECT_EQ(socket.RequestText(), GetParam().request) << "bytes beyond Content-Length stay";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestCompleteness,
    ::testing::Values(
        CompletenessCase{"NoContentLength", "GET http://h/ HTTP/1.0\r\nHost: h\r\n\r\n", true},
        CompletenessCase{"NoBlankLineYet", "GET http://h/ HTTP/1.0\r\nHost: h\r\n", false},
        CompletenessCase{"BlankLineCutShort", "GET http://h/ HTTP/1.0\r\n\r", false},
        CompletenessCase{"PostNineOfTen", "POST http://h/ HTTP/1.0\r\nContent-Length: 10\r\n\r\n123456789", false},
        CompletenessCase{"PostTenOfTen", "POST http://h/ HTTP/1.0\r\nContent-Length: 10\r\n\r\n1234567890", true},
        CompletenessCase{"PostMoreThanAnnounced", "POST http://h/ HTTP/1.0\r\nContent-Length: 10\r\n\r\n1234567890AB",
                         true},
        CompletenessCase{"LowerCaseSpacedTrailingLetters11",
                         "POST http://h/ HTTP/1.0\r\ncontent-length:   12abc\r\n\r\n12345678901", false},
        CompletenessCase{"LowerCaseSpacedTrailingLetters12",
                         "POST http://h/ HTTP/1.0\r\ncontent-length:   12abc\r\n\r\n123456789012", true},
        CompletenessCase{"NulBytesCounted", "POST http://h/ HTTP/1.0\r\nContent-Length: 5\r\n\r\na\0b\0c"s, true},
        CompletenessCase{"NulBytesOneShort", "POST http://h/ HTTP/1.0\r\nContent-Length: 5\r\n\r\na\0\0\0"s, false},
        CompletenessCase{"ContentLengthInBodyIgnored",
                         "POST http://h/ HTTP/1.0\r\n\r\nContent-Length: 50\r\n\r\n", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The request arrives in chunks over a real (local) stream: NUL bytes in a chunk are kept, and
// the blank line may straddle two chunks.
TEST_F(GatewayTest, RequestCompletenessAcrossChunksWithNulBytes) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  WWWSocket socket(nullptr, true);
  ASSERT_TRUE(socket.Attach(fds[0], 0));

  const std::vector<std::string> chunks = {"POST http://h/ HTTP/1.0\r\nContent-Length: 6\r\n\r"s,
                                           "\na\0b"s, "\0c"s, "d"s};
  const std::vector<bool> completeAfter = {false, false, false, true};
  std::string sent;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    ASSERT_EQ(write(fds[1], chunks[i].data(), chunks[i].size()), static_cast<ssize_t>(chunks[i].size()));
    sent += chunks[i];
    int count = 0;
    ASSERT_TRUE(socket.ReceiveIntoBuffer(count));
    ASSERT_EQ(count, static_cast<int>(chunks[i].size()));
    EXPECT_EQ(socket.IsRequestComplete(), completeAfter[i]) << "after chunk " << i;
    EXPECT_EQ(socket.RequestText(), sent);
  }
  socket.Close();
  close(fds[1]);
}

struct ContentLengthCase {
  const char* name;
  const char* headerBlock;
  int length;
};

void PrintTo(const ContentLengthCase& c, std::ostream* os) { *os << c.name; }

class ContentLength : public GatewayTest, public ::testing::WithParamInterface<ContentLengthCase> {};

TEST_P(ContentLength, ReadsTheDecimalAfterTheColon) {
  EXPECT_EQ(WWWSocket::GetContentLength(GetParam().headerBlock), GetParam().length);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ContentLength,
    ::testing::Values(ContentLengthCase{"Absent", "GET / HTTP/1.0\r\nHost: h", 0},
                      ContentLengthCase{"Plain", "POST / HTTP/1.0\r\nContent-Length: 42", 42},
                      ContentLengthCase{"LowerCaseSpacesLetters", "POST / HTTP/1.0\r\ncontent-length:   12abc", 12},
                      ContentLengthCase{"UpperCase", "POST / HTTP/1.0\r\nCONTENT-LENGTH:7\r\nHost: h", 7},
                      ContentLengthCase{"NoDigits", "POST / HTTP/1.0\r\nContent-Length: abc", 0},
                      ContentLengthCase{"EmptyValueAtEnd", "POST / HTTP/1.0\r\nContent-Length:", 0},
                      ContentLengthCase{"NoColonAnywhere", "POST / HTTP/1.0\r\nContent-Length 42", 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct HostCase {
  const char* name;
  std::string request;
  const char* host;
  std::uint16_t explicitPort;
  std::uint16_t schemePort;
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

class RequestHost : public GatewayTest, public ::testing::WithParamInterface<HostCase> {};

TEST_P(RequestHost, TakesHostAndPorts) {
  WWWSocket socket(&Gateway(), true);
  socket.SetRequestText(GetParam().request);
  std::vector<std::string> lines;
  socket.SplitRequestLines(lines);
  std::uint16_t explicitPort = 0;
  std::uint16_t schemePort = 0;
  EXPECT_EQ(socket.GetRequestHost(lines, explicitPort, schemePort), GetParam().host);
  EXPECT_EQ(explicitPort, GetParam().explicitPort);
  EXPECT_EQ(schemePort, GetParam().schemePort);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestHost,
    ::testing::Values(
        HostCase{"AbsoluteUrlWithPort", "GET http://host1:8080/a HTTP/1.0\r\n\r\n", "host1", 8080, 80},
        HostCase{"ConnectHostPort", "CONNECT host1:443 HTTP/1.0\r\n\r\n", "host1", 443, 0},
        HostCase{"HostLinePreferred", "GET http://a.example:99/x HTTP/1.0\r\nHost: b.example\r\n\r\n", "b.example",
                 0, 0},
        HostCase{"HostLineWithPort", "GET /x HTTP/1.0\r\nHost: b.example:81\r\n\r\n", "b.example", 81, 0},
        HostCase{"HostLineLowerCaseSpaced", "GET /x HTTP/1.0\r\nhost:   b.example  \r\n\r\n", "b.example", 0, 0},
        HostCase{"NoHostAnywhere", "GET /x HTTP/1.0\r\n\r\n", "", 0, 0},
        HostCase{"NoSpaceInRequestLine", "GET\r\n\r\n", "", 0, 0},
        HostCase{"SchemeInUpperCase", "GET HTTP://Host1/ HTTP/1.0\r\n\r\n", "Host1", 0, 80},
        HostCase{"Https", "GET https://h/ HTTP/1.0\r\n\r\n", "h", 0, 443},
        HostCase{"Ftp", "GET ftp://h/pub/ HTTP/1.0\r\n\r\n", "h", 0, 21},
        HostCase{"Gopher", "GET gopher://h/1 HTTP/1.0\r\n\r\n", "h", 0, 70},
        HostCase{"Socks", "GET socks://h/ HTTP/1.0\r\n\r\n", "h", 0, 1080},
        HostCase{"UnknownSchemeNoTable", "GET news://h/x HTTP/1.0\r\n\r\n", "h", 0, 0},
        HostCase{"RefererDoesNotCount", "GET /x HTTP/1.0\r\nReferer: http://other:99/\r\n\r\n", "", 0, 0},
        // A colon after the host part (in the path or the query) names no port.
        HostCase{"ColonInQueryIsNoPort", "GET http://host1/a?t=10:30 HTTP/1.0\r\n\r\n", "host1", 0, 80},
        HostCase{"ColonInPathIsNoPort", "GET http://host1/wiki/File:12.png HTTP/1.0\r\n\r\n", "host1", 0, 80},
        HostCase{"QueryEndsHost", "GET http://host1?x=1 HTTP/1.0\r\n\r\n", "host1", 0, 80},
        HostCase{"BodyHostLineIgnored",
                 "POST http://good/f HTTP/1.0\r\nContent-Length: 12\r\n\r\nHost: evil\r\n", "good", 0, 80}),
    [](const auto& info) { return std::string(info.param.name); });

// The scheme table comes from the Ports section when the gateway starts: entries with an empty
// protocol or a zero port (low 16 bits) are skipped; the last matching entry wins; a built-in
// scheme keeps its own port.
TEST_F(GatewayTest, SchemePortFromPortsSection) {
  struct Entry {
    const char* protocol;
    std::int32_t port;
  };
  const Entry entries[] = {{"NEWS:", 119},  {"", 25},         {"news:", 0},          {"wais:", 210},
                           {"WAIS:", 211},  {"http:", 8081},  {"nntp:", 0x10000 + 119}, {"nntp:", 0x10000}};
  WriteProfileInt("Ports", "portCount", static_cast<std::int32_t>(std::size(entries)));
  for (std::size_t i = 0; i < std::size(entries); ++i) {
    WriteProfileString("Ports", "protocol" + std::to_string(i), entries[i].protocol);
    WriteProfileInt("Ports", "port" + std::to_string(i), entries[i].port);
  }
  ASSERT_TRUE(StartOnFreePorts());

  WWWSocket socket(&Gateway(), true);
  const struct {
    const char* scheme;
    std::uint16_t expected;
  } cases[] = {{"news:", 119}, {"News:", 119}, {"wais:", 211}, {"http:", 80},  {"HTTPS:", 443},
               {"nntp:", 119}, {"telnet:", 7}, {"", 7},        {"news", 7}};
  for (const auto& c : cases) {
    std::uint16_t port = 7;
    socket.GetSchemePort(c.scheme, port);
    EXPECT_EQ(port, c.expected) << c.scheme;
  }

  // The request parser uses the same table.
  socket.SetRequestText("GET news://srv/group HTTP/1.0\r\n\r\n");
  std::uint16_t explicitPort = 0;
  std::uint16_t schemePort = 0;
  EXPECT_EQ(socket.GetHostFromRequestLine(explicitPort, schemePort), "srv");
  EXPECT_EQ(schemePort, 119);
}

// Only the first of three entries enters the table: an empty protocol and a zero port are
// skipped.
TEST_F(GatewayTest, PortsEntriesWithEmptyProtocolOrZeroPortAreSkipped) {
  WriteProfileInt("Ports", "portCount", 3);
  WriteProfileString("Ports", "protocol0", "news:");
  WriteProfileInt("Ports", "port0", 119);
  WriteProfileString("Ports", "protocol1", "");
  WriteProfileInt("Ports", "port1", 25);
  WriteProfileString("Ports", "protocol2", "news:");
  WriteProfileInt("Ports", "port2", 0);
  ASSERT_TRUE(StartOnFreePorts());

  std::uint16_t port = 1;
  EXPECT_TRUE(Gateway().FindSchemePort("news:", port));
  EXPECT_EQ(port, 119);
  port = 1;
  EXPECT_FALSE(Gateway().FindSchemePort("", port));
  EXPECT_EQ(port, 1);
}

}  // namespace
