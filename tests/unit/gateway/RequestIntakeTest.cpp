// Reading and parsing a browser's request head: where it ends, how its body is framed, the
// server, port and path it names.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory_resource>
#include <ostream>
#include <string>
#include <vector>

#include "service/wwwsocket/AnswerHead.h"
#include "service/wwwsocket/WWWSocket.h"
#include "settings/Settings.h"
#include "tests/unit/gateway/GatewayTestSupport.h"

namespace {

using namespace std::string_literals;

// A head the gateway reads is made in its connection's arena, all of it; a copy is made on the
// heap and outlives the arena.
TEST(HeadMemory, AllInTheArenaAndACopyOutlivesIt) {
  RequestHead request;
  AnswerHead answer;
  std::array<std::byte, 4096> bytes{};
  {
    // Nothing beyond the arena: a text of the head made elsewhere would throw.
    std::pmr::monotonic_buffer_resource arena(bytes.data(), bytes.size(), std::pmr::null_memory_resource());
    RequestHead inArena(&arena);
    ASSERT_TRUE(
        ParseRequestHead("GET http://www.example.org:8080/a/path/longer/than/a/short/string?q=1 HTTP/1.1\r\n"
                         "Host: www.example.org:8080\r\nUser-Agent: a browser of some length\r\n\r\n",
                         inArena));
    AnswerHead answerInArena(&arena);
    ASSERT_TRUE(
        ParseAnswerHead("HTTP/1.1 200 OK with a long reason\r\nContent-Type: application/octet-stream\r\n"
                        "X-Folded: one\r\n two\r\n\r\n",
                        false, answerInArena));
    EXPECT_EQ(inArena.Memory(), &arena);
    EXPECT_EQ(answerInArena.Memory(), &arena);
    request = inArena;
    answer = answerInArena;
  }
  // The arena's memory is gone: whatever still pointed into it would read this.
  std::fill(bytes.begin(), bytes.end(), std::byte{'x'});
  EXPECT_EQ(request.target, "http://www.example.org:8080/a/path/longer/than/a/short/string?q=1");
  EXPECT_EQ(request.authority, "www.example.org:8080");
  EXPECT_EQ(request.pathAndQuery, "/a/path/longer/than/a/short/string?q=1");
  ASSERT_EQ(request.fields.size(), 2u);
  EXPECT_EQ(request.fields[1], "User-Agent: a browser of some length");
  EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK with a long reason");
  EXPECT_EQ(FieldValue(answer.fields, "Content-Type"), "application/octet-stream");
  EXPECT_EQ(FieldValue(answer.fields, "X-Folded"), "one two");
}

TEST(FieldValue, FirstOfTheNameInAnyCaseTrimmedAndCounted) {
  const FieldLines fields = {"Hostname: no", "host:a.example ", "X-Host: no", "HOST:\tb.example", "Host"};
  int count = 0;
  EXPECT_EQ(FieldValue(fields, "Host", &count), "a.example");
  EXPECT_EQ(count, 2);
  EXPECT_EQ(FieldValue(fields, "Hostname"), "no");
  EXPECT_EQ(FieldValue(fields, "Via", &count), "");
  EXPECT_EQ(count, 0);
}

struct CompletenessCase {
  const char* name;
  std::string request;
  bool complete;
  std::size_t headBytes;  // when complete
};

void PrintTo(const CompletenessCase& c, std::ostream* os) { *os << c.name; }

class HeadCompleteness : public GatewayTest, public ::testing::WithParamInterface<CompletenessCase> {};

// The request is read up to its blank line; the body is read later, as it is forwarded.
TEST_P(HeadCompleteness, EndsAtTheBlankLine) {
  WWWSocket socket(nullptr, true);
  socket.SetRequestText(GetParam().request);
  EXPECT_EQ(socket.IsHeadComplete(), GetParam().complete);
  EXPECT_EQ(socket.RequestText(), GetParam().request) << "bytes after the head stay for the body";
  if (GetParam().complete) {
    EXPECT_EQ(socket.Head().headBytes, GetParam().headBytes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeadCompleteness,
    ::testing::Values(
        CompletenessCase{"NoContentLength", "GET http://h/ HTTP/1.0\r\nHost: h\r\n\r\n", true, 35},
        CompletenessCase{"NoBlankLineYet", "GET http://h/ HTTP/1.0\r\nHost: h\r\n", false, 0},
        CompletenessCase{"BlankLineCutShort", "GET http://h/ HTTP/1.0\r\n\r", false, 0},
        CompletenessCase{"BareLineFeeds", "GET http://h/ HTTP/1.0\nHost: h\n\nrest", true, 32},
        // A head that cannot be parsed is done with at once, its blank line never waited for.
        CompletenessCase{"LoneCrEndsTheWait", "GET http://h/ HTTP/1.0\rHost", true, 27},
        CompletenessCase{"BodyStillToCome", "POST http://h/ HTTP/1.0\r\nContent-Length: 10\r\n\r\n123", true, 47},
        CompletenessCase{"BodyWithNulBytes", "POST http://h/ HTTP/1.0\r\nContent-Length: 5\r\n\r\na\0b\0c"s, true, 46},
        CompletenessCase{"ContentLengthInBodyIgnored", "POST http://h/ HTTP/1.0\r\n\r\nContent-Length: 50\r\n\r\n",
                         true, 27},
        CompletenessCase{"BlankLineInBodyIsNotTheEnd", "POST http://h/ HTTP/1.0\r\nContent-Length: 4\r\n\r\n\r\n\r\n",
                         true, 46}),
    [](const auto& info) { return std::string(info.param.name); });

// The head arrives in chunks over a real (local) stream: the blank line may straddle two chunks,
// and what follows it is kept byte for byte, NUL bytes included.
TEST_F(GatewayTest, HeadCompletenessAcrossChunksWithNulBytes) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  WWWSocket socket(nullptr, true);
  ASSERT_TRUE(socket.Attach(fds[0], 0));

  const std::vector<std::string> chunks = {"POST http://h/ HTTP/1.0\r\nContent-Length: 6\r\n"s, "\r"s, "\na\0b"s};
  const std::vector<bool> completeAfter = {false, false, true};
  std::string sent;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    ASSERT_EQ(write(fds[1], chunks[i].data(), chunks[i].size()), static_cast<ssize_t>(chunks[i].size()));
    sent += chunks[i];
    int count = 0;
    ASSERT_TRUE(socket.ReceiveIntoBuffer(count));
    ASSERT_EQ(count, static_cast<int>(chunks[i].size()));
    EXPECT_EQ(socket.IsHeadComplete(), completeAfter[i]) << "after chunk " << i;
    EXPECT_EQ(socket.RequestText(), sent);
  }
  EXPECT_TRUE(socket.HeadParsed());
  EXPECT_EQ(socket.Head().framing, BodyFraming::kLength);
  EXPECT_EQ(socket.Head().contentLength, 6);
  EXPECT_EQ(socket.RequestText().substr(socket.Head().headBytes), "a\0b"s);
  socket.Close();
  close(fds[1]);
}

struct FramingCase {
  const char* name;
  const char* fields;  // header lines after "POST http://h/ HTTP/1.1\r\n", before the blank line
  bool parsed;
  BodyFraming framing;
  std::int64_t length;
  bool expectContinue;
};

void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class RequestFraming : public ::testing::TestWithParam<FramingCase> {};

// The body is framed by Content-Length or by chunked coding, found by field name at the start of
// a line; a request that frames it both ways, or badly, is refused.
TEST_P(RequestFraming, FollowsContentLengthOrChunked) {
  const FramingCase& c = GetParam();
  RequestHead head;
  std::string reason;
  const bool parsed = ParseRequestHead(std::string("POST http://h/ HTTP/1.1\r\n") + c.fields + "\r\n", head, &reason);
  ASSERT_EQ(parsed, c.parsed) << reason;
  if (!parsed) return;
  EXPECT_EQ(head.framing, c.framing);
  EXPECT_EQ(head.contentLength, c.length);
  EXPECT_EQ(head.expectContinue, c.expectContinue);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestFraming,
    ::testing::Values(
        FramingCase{"Absent", "Host: h\r\n", true, BodyFraming::kNone, 0, false},
        FramingCase{"Plain", "Content-Length: 42\r\n", true, BodyFraming::kLength, 42, false},
        FramingCase{"UpperCaseNoSpace", "CONTENT-LENGTH:7\r\nHost: h\r\n", true, BodyFraming::kLength, 7, false},
        FramingCase{"ZeroIsNoBody", "Content-Length: 0\r\n", true, BodyFraming::kNone, 0, false},
        FramingCase{"SpacesAroundValue", "content-length:   12  \r\n", true, BodyFraming::kLength, 12, false},
        FramingCase{"RepeatedSameValue", "Content-Length: 5\r\nContent-Length: 5\r\n", true, BodyFraming::kLength, 5,
                    false},
        FramingCase{"Beyond32Bits", "Content-Length: 5000000000\r\n", true, BodyFraming::kLength, 5000000000LL, false},
        FramingCase{"NameInsideAnotherValue", "X-Note: content-length: 5\r\n", true, BodyFraming::kNone, 0, false},
        FramingCase{"Chunked", "Transfer-Encoding: chunked\r\n", true, BodyFraming::kChunked, 0, false},
        FramingCase{"ChunkedLastOfTwo", "Transfer-Encoding: gzip, Chunked\r\n", true, BodyFraming::kChunked, 0, false},
        FramingCase{"ExpectWithBody", "Content-Length: 3\r\nExpect: 100-continue\r\n", true, BodyFraming::kLength, 3,
                    true},
        FramingCase{"ExpectWithoutBody", "Expect: 100-continue\r\n", true, BodyFraming::kNone, 0, false},
        // Refused with 400.
        FramingCase{"TrailingLetters", "content-length:   12abc\r\n", false, BodyFraming::kNone, 0, false},
        FramingCase{"NoDigits", "Content-Length: abc\r\n", false, BodyFraming::kNone, 0, false},
        FramingCase{"Empty", "Content-Length:\r\n", false, BodyFraming::kNone, 0, false},
        FramingCase{"Signed", "Content-Length: +5\r\n", false, BodyFraming::kNone, 0, false},
        FramingCase{"Overflow", "Content-Length: 99999999999999999999\r\n", false, BodyFraming::kNone, 0, false},
        FramingCase{"Disagreeing", "Content-Length: 5\r\nContent-Length: 6\r\n", false, BodyFraming::kNone, 0, false},
        FramingCase{"BothFramings", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", false, BodyFraming::kNone, 0,
                    false},
        FramingCase{"ChunkedNotLast", "Transfer-Encoding: chunked, gzip\r\n", false, BodyFraming::kNone, 0, false},
        FramingCase{"NoColon", "Content-Length 42\r\n", false, BodyFraming::kNone, 0, false},
        FramingCase{"SpaceBeforeColon", "Content-Length : 42\r\n", false, BodyFraming::kNone, 0, false},
        FramingCase{"FoldedLine", "X-A: 1\r\n  continued\r\n", false, BodyFraming::kNone, 0, false},
        FramingCase{"BareCarriageReturn", "X-A: 1\rContent-Length: 5\r\n", false, BodyFraming::kNone, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct TargetCase {
  const char* name;
  std::string request;
  bool parsed;
  const char* host;
  std::uint16_t explicitPort;
  std::uint16_t schemePort;
  const char* pathAndQuery;
  bool ipv6;
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class RequestTarget : public ::testing::TestWithParam<TargetCase> {};

// Method, target and version split at single spaces; an absolute target names the server, the
// Host line only an origin-form one; userinfo and fragments are dropped; ports and hosts are
// checked.
TEST_P(RequestTarget, NamesServerPortAndPath) {
  const TargetCase& c = GetParam();
  RequestHead head;
  std::string reason;
  const std::string_view text = std::string_view(c.request).substr(0, FindHeadEnd(c.request));
  ASSERT_EQ(ParseRequestHead(text, head, &reason), c.parsed) << reason;
  if (!c.parsed) return;
  EXPECT_EQ(head.host, c.host);
  EXPECT_EQ(head.explicitPort, c.explicitPort);
  EXPECT_EQ(head.schemePort, c.schemePort);
  EXPECT_EQ(head.pathAndQuery, c.pathAndQuery);
  EXPECT_EQ(head.ipv6, c.ipv6);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestTarget,
    ::testing::Values(
        TargetCase{"AbsoluteUrlWithPort", "GET http://host1:8080/a HTTP/1.0\r\n\r\n", true, "host1", 8080, 80, "/a",
                   false},
        TargetCase{"ConnectHostPort", "CONNECT host1:443 HTTP/1.0\r\n\r\n", true, "host1", 443, 0, "host1:443", false},
        TargetCase{"AbsoluteUrlWinsOverHostLine", "GET http://a.example:99/x HTTP/1.1\r\nHost: b.example\r\n\r\n", true,
                   "a.example", 99, 80, "/x", false},
        TargetCase{"HostLineForOriginForm", "GET /x HTTP/1.0\r\nHost: b.example:81\r\n\r\n", true, "b.example", 81, 0,
                   "/x", false},
        TargetCase{"HostLineLowerCaseSpaced", "GET /x HTTP/1.0\r\nhost:   b.example  \r\n\r\n", true, "b.example", 0, 0,
                   "/x", false},
        TargetCase{"NoHostAnywhere", "GET /x HTTP/1.0\r\n\r\n", true, "", 0, 0, "/x", false},
        TargetCase{"SchemeInUpperCase", "GET HTTP://Host1/ HTTP/1.0\r\n\r\n", true, "Host1", 0, 80, "/", false},
        TargetCase{"Https", "GET https://h/ HTTP/1.0\r\n\r\n", true, "h", 0, 443, "/", false},
        TargetCase{"Ftp", "GET ftp://h/pub/ HTTP/1.0\r\n\r\n", true, "h", 0, 21, "/pub/", false},
        TargetCase{"Gopher", "GET gopher://h/1 HTTP/1.0\r\n\r\n", true, "h", 0, 70, "/1", false},
        TargetCase{"Socks", "GET socks://h/ HTTP/1.0\r\n\r\n", true, "h", 0, 1080, "/", false},
        TargetCase{"UnknownSchemeNoTable", "GET news://h/x HTTP/1.0\r\n\r\n", true, "h", 0, 0, "/x", false},
        TargetCase{"BodyHostLineIgnored", "POST http://good/f HTTP/1.0\r\nContent-Length: 12\r\n\r\nHost: evil\r\n",
                   true, "good", 0, 80, "/f", false},
        TargetCase{"RefererDoesNotCount", "GET /x HTTP/1.0\r\nReferer: http://other:99/\r\n\r\n", true, "", 0, 0, "/x",
                   false},
        TargetCase{"NoPath", "GET http://host1 HTTP/1.0\r\n\r\n", true, "host1", 0, 80, "/", false},
        TargetCase{"QueryEndsHost", "GET http://host1?x=1 HTTP/1.0\r\n\r\n", true, "host1", 0, 80, "/?x=1", false},
        TargetCase{"ColonInQueryIsNoPort", "GET http://host1/a?t=10:30 HTTP/1.0\r\n\r\n", true, "host1", 0, 80,
                   "/a?t=10:30", false},
        TargetCase{"ColonInPathIsNoPort", "GET http://host1/wiki/File:12.png HTTP/1.0\r\n\r\n", true, "host1", 0, 80,
                   "/wiki/File:12.png", false},
        TargetCase{"UrlInQuery", "GET http://host1/p?u=http://x:9/ HTTP/1.0\r\n\r\n", true, "host1", 0, 80,
                   "/p?u=http://x:9/", false},
        TargetCase{"HttpInCapitalsInPath", "GET http://h/docs/HTTPServer.html HTTP/1.1\r\n\r\n", true, "h", 0, 80,
                   "/docs/HTTPServer.html", false},
        TargetCase{"DoubleSlashOriginForm", "GET //a//b?x=//y HTTP/1.1\r\nHost: h\r\n\r\n", true, "h", 0, 0,
                   "//a//b?x=//y", false},
        TargetCase{"DoubleSlashAfterHost", "GET http://host1/a//b HTTP/1.0\r\n\r\n", true, "host1", 0, 80, "/a//b",
                   false},
        TargetCase{"FragmentDropped", "GET http://h/a?b=1#frag HTTP/1.1\r\n\r\n", true, "h", 0, 80, "/a?b=1", false},
        TargetCase{"FragmentDroppedOriginForm", "GET /a#x HTTP/1.1\r\nHost: h\r\n\r\n", true, "h", 0, 0, "/a", false},
        TargetCase{"Ipv6Literal", "GET http://[::1]:8080/x HTTP/1.1\r\n\r\n", true, "::1", 8080, 80, "/x", true},
        TargetCase{"Ipv6LiteralNoPort", "GET http://[2001:db8::a:1]/ HTTP/1.1\r\n\r\n", true, "2001:db8::a:1", 0, 80,
                   "/", true},
        TargetCase{"Ipv6InHostLine", "GET / HTTP/1.1\r\nHost: [::ffff:127.0.0.1]:81\r\n\r\n", true, "::ffff:127.0.0.1",
                   81, 0, "/", true},
        TargetCase{"LowestAndHighestPort", "CONNECT h:65535 HTTP/1.1\r\n\r\n", true, "h", 65535, 0, "h:65535", false},
        TargetCase{"PortOne", "GET http://h:1/ HTTP/1.1\r\n\r\n", true, "h", 1, 80, "/", false},
        TargetCase{"OptionsAsterisk", "OPTIONS * HTTP/1.1\r\nHost: h:8\r\n\r\n", true, "h", 8, 0, "*", false},
        // Refused with 400.
        TargetCase{"PortTooLarge", "GET http://h:99999/ HTTP/1.1\r\n\r\n", false, "", 0, 0, "", false},
        TargetCase{"PortZero", "GET http://h:0/ HTTP/1.1\r\n\r\n", false, "", 0, 0, "", false},
        TargetCase{"PortNotDigits", "GET http://h:8o/ HTTP/1.1\r\n\r\n", false, "", 0, 0, "", false},
        TargetCase{"PortEmpty", "GET http://h:/ HTTP/1.1\r\n\r\n", false, "", 0, 0, "", false},
        TargetCase{"HostLinePortTooLarge", "GET / HTTP/1.1\r\nHost: h:70000\r\n\r\n", false, "", 0, 0, "", false},
        TargetCase{"ConnectWithoutPort", "CONNECT h HTTP/1.1\r\n\r\n", false, "", 0, 0, "", false},
        TargetCase{"ConnectWithUserinfo", "CONNECT u@h:443 HTTP/1.1\r\n\r\n", false, "", 0, 0, "", false},
        // Parsers disagree on where userinfo ends: a target with any is refused.
        TargetCase{"Userinfo", "GET http://user:pass@host1:81/ HTTP/1.1\r\n\r\n", false, "", 0, 0, "", false},
        TargetCase{"UserinfoAfterBackslash", "GET http://a\\@b/ HTTP/1.1\r\n\r\n", false, "", 0, 0, "", false},
        TargetCase{"UserinfoAfterSemicolon", "GET http://a;@b/ HTTP/1.1\r\n\r\n", false, "", 0, 0, "", false},
        TargetCase{"EmptyHost", "GET http:///x HTTP/1.1\r\n\r\n", false, "", 0, 0, "", false},
        TargetCase{"BadHostCharacter", "GET http://a!b/ HTTP/1.1\r\n\r\n", false, "", 0, 0, "", false},
        TargetCase{"UnbracketedIpv6", "GET http://::1/ HTTP/1.1\r\n\r\n", false, "", 0, 0, "", false},
        TargetCase{"BadIpv6", "GET http://[::g]/ HTTP/1.1\r\n\r\n", false, "", 0, 0, "", false},
        TargetCase{"UnclosedIpv6", "GET http://[::1/ HTTP/1.1\r\n\r\n", false, "", 0, 0, "", false},
        TargetCase{"TwoHostLines", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", false, "", 0, 0, "", false},
        TargetCase{"TwoSpaces", "GET  http://h/ HTTP/1.1\r\n\r\n", false, "", 0, 0, "", false},
        TargetCase{"SpaceInTarget", "GET http://h/a b HTTP/1.1\r\n\r\n", false, "", 0, 0, "", false},
        TargetCase{"NoVersion", "GET http://h/\r\n\r\n", false, "", 0, 0, "", false},
        TargetCase{"NoSpaceAtAll", "GET\r\n\r\n", false, "", 0, 0, "", false},
        TargetCase{"BadVersion", "GET http://h/ HTTP/1\r\n\r\n", false, "", 0, 0, "", false},
        TargetCase{"TabSeparated", "GET\thttp://h/ HTTP/1.1\r\n\r\n", false, "", 0, 0, "", false},
        TargetCase{"RelativeTarget", "GET index.html HTTP/1.1\r\n\r\n", false, "", 0, 0, "", false},
        TargetCase{"AsteriskOutsideOptions", "GET * HTTP/1.1\r\nHost: h\r\n\r\n", false, "", 0, 0, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The scheme table comes from the Ports section when the gateway starts: entries with an empty
// protocol or a zero port (low 16 bits) are skipped; the last matching entry wins; a built-in
// scheme keeps its own port.
TEST_F(GatewayTest, SchemePortFromPortsSection) {
  struct Entry {
    const char* protocol;
    std::int32_t port;
  };
  const Entry entries[] = {{"NEWS:", 119},           {"", 25},          {"news:", 0},
                           {"wais:", 210},           {"WAIS:", 211},    {"http:", 8081},
                           {"nntp:", 0x10000 + 119}, {"nntp:", 0x10000}};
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
  } cases[] = {{"news:", 119}, {"News:", 119}, {"wais:", 211}, {"http:", 80}, {"HTTPS:", 443},
               {"nntp:", 119}, {"telnet:", 7}, {"", 7},        {"news", 7}};
  for (const auto& c : cases) {
    std::uint16_t port = 7;
    socket.GetSchemePort(c.scheme, port);
    EXPECT_EQ(port, c.expected) << c.scheme;
  }

  // The request parser uses the same table.
  socket.SetRequestText("GET news://srv/group HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(socket.HeadParsed());
  EXPECT_EQ(socket.Head().host, "srv");
  EXPECT_EQ(socket.Head().schemePort, 119);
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
