// Preparing a request for an origin server or the upstream proxy, and the choice between them.
#include <ostream>
#include <string>
#include <vector>

#include "service/wwwsocket/AnswerHead.h"
#include "service/wwwsocket/MessageBody.h"
#include "service/wwwsocket/WWWSocket.h"
#include "settings/Settings.h"
#include "tests/unit/gateway/GatewayTestSupport.h"

namespace {

using namespace std::string_literals;

// Checks what the gateway does with a request before and after it reaches another server: the head
// it rewrites, the end of a message body, the answer head passed back, and the choice between
// origin and proxy. The first part runs tables of cases through the parsing and framing code. The
// later part writes connection settings and then takes a request through its facts, its route and
// the opening of its upstream, with listeners on loopback as the other side. Settings have to be
// written before the call that uses them, and a request text has to be set before its head is
// read.
struct RewriteCase {
  const char* name;
  std::string request;
  std::string forwarded;
  std::uint16_t explicitPort;
};

void PrintTo(const RewriteCase& c, std::ostream* os) { *os << c.name; }

// The fixture base is already a gtest Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class DirectRewrite : public GatewayTest, public ::testing::WithParamInterface<RewriteCase> {};

// The head as an origin server gets it; the body stays behind it, byte for byte, to be streamed.
TEST_P(DirectRewrite, GivesPathFormWithHostLine) {
  WWWSocket socket(&Gateway(), true);
  socket.SetRequestText(GetParam().request);
  // Stops the case here, because the rewritten head and the body offset below are both taken from
  // the parsed head.
  ASSERT_TRUE(socket.HeadParsed());
  const std::string forwarded(HeadForOrigin(socket.Head()));
  // The body is whatever follows headBytes in the request text. It is joined to the new head so
  // that one comparison covers both the rewriting and the untouched bytes.
  EXPECT_EQ(forwarded + std::string(socket.RequestText().substr(socket.Head().headBytes)), GetParam().forwarded);
  // Zero stands for a request that names no port, so the default of the scheme is not filled in
  // here.
  EXPECT_EQ(socket.Head().explicitPort, GetParam().explicitPort);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DirectRewrite,
    ::testing::Values(
        RewriteCase{"PathAndQuery", "GET http://host1/a/b.html?x=1 HTTP/1.0\r\nAccept: */*\r\n\r\n",
                    "GET /a/b.html?x=1 HTTP/1.0\r\nHost:host1\r\nAccept: */*\r\nConnection: close\r\n\r\n", 0},
        RewriteCase{"NoPath", "GET http://host1 HTTP/1.0\r\n\r\n",
                    "GET / HTTP/1.0\r\nHost:host1\r\nConnection: close\r\n\r\n", 0},
        RewriteCase{"DoubleSlashInPath", "GET http://host1/a//b HTTP/1.0\r\n\r\n",
                    "GET /a//b HTTP/1.0\r\nHost:host1\r\nConnection: close\r\n\r\n", 0},
        RewriteCase{"ExplicitPort", "GET http://host1:8080/a HTTP/1.0\r\n\r\n",
                    "GET /a HTTP/1.0\r\nHost:host1:8080\r\nConnection: close\r\n\r\n", 8080},
        RewriteCase{"UrlInQuery", "GET http://host1/p?u=http://x:9/ HTTP/1.0\r\n\r\n",
                    "GET /p?u=http://x:9/ HTTP/1.0\r\nHost:host1\r\nConnection: close\r\n\r\n", 0},
        RewriteCase{"ColonInQuery", "GET http://host1/a?t=10:30 HTTP/1.0\r\n\r\n",
                    "GET /a?t=10:30 HTTP/1.0\r\nHost:host1\r\nConnection: close\r\n\r\n", 0},
        RewriteCase{"ColonInPathWithHostLine", "GET http://host1/wiki/File:12.png HTTP/1.1\r\nHost: host1\r\n\r\n",
                    "GET /wiki/File:12.png HTTP/1.1\r\nHost: host1\r\nConnection: close\r\n\r\n", 0},
        RewriteCase{"HostLineKept", "GET http://host1/x HTTP/1.0\r\nHost: host1\r\n\r\n",
                    "GET /x HTTP/1.0\r\nHost: host1\r\nConnection: close\r\n\r\n", 0},
        RewriteCase{"HostLineOfAnotherServerReplaced",
                    "GET http://host1/x HTTP/1.1\r\nAccept: */*\r\nHost: evil.example\r\n\r\n",
                    "GET /x HTTP/1.1\r\nAccept: */*\r\nHost:host1\r\nConnection: close\r\n\r\n", 0},
        RewriteCase{"AlreadyPathForm", "GET /x?y=1 HTTP/1.1\r\nHost: h\r\n\r\n",
                    "GET /x?y=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 0},
        RewriteCase{"OriginFormDoubleSlashAsSent", "GET //a//b HTTP/1.1\r\nHost: h\r\n\r\n",
                    "GET //a//b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 0},
        RewriteCase{"HttpInCapitals", "GET http://h/docs/HTTPServer.html HTTP/1.1\r\n\r\n",
                    "GET /docs/HTTPServer.html HTTP/1.1\r\nHost:h\r\nConnection: close\r\n\r\n", 0},
        RewriteCase{"FragmentDropped", "GET http://h:81/a?q#f HTTP/1.1\r\n\r\n",
                    "GET /a?q HTTP/1.1\r\nHost:h:81\r\nConnection: close\r\n\r\n", 81},
        // The Host line names the host as the destination check read it.
        RewriteCase{"NumericHostInOtherForms", "GET http://0x7F.1:0081/ HTTP/1.1\r\nHost: 0x7F.1:0081\r\n\r\n",
                    "GET / HTTP/1.1\r\nHost:127.0.0.1:81\r\nConnection: close\r\n\r\n", 81},
        RewriteCase{"NameInCapitalsWithTrailingDot",
                    "GET http://Example.TEST./ HTTP/1.1\r\nHost: Example.TEST.\r\n\r\n",
                    "GET / HTTP/1.1\r\nHost:example.test\r\nConnection: close\r\n\r\n", 0},
        RewriteCase{"OriginFormHostLineRebuilt", "GET /x HTTP/1.1\r\nHost: 0177.0.0.1\r\n\r\n",
                    "GET /x HTTP/1.1\r\nHost:127.0.0.1\r\nConnection: close\r\n\r\n", 0},
        RewriteCase{"Ipv6Authority", "GET http://[::1]:8080/ HTTP/1.1\r\n\r\n",
                    "GET / HTTP/1.1\r\nHost:[::1]:8080\r\nConnection: close\r\n\r\n", 8080},
        RewriteCase{"ProxyAndConnectionLines",
                    "GET http://host1/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\nproxy-authorization: Basic eA==\r\n"
                    "Connection: keep-alive\r\nConnection-Id: 5\r\nUser-Agent: t\r\n\r\n",
                    "GET / HTTP/1.1\r\nHost:host1\r\nConnection-Id: 5\r\nUser-Agent: t\r\nConnection: close\r\n\r\n",
                    0},
        RewriteCase{"BodyByteForByte",
                    "POST http://host1/f HTTP/1.0\r\nContent-Length: 31\r\n\r\nHost: evil\r\nProxy-Foo: x\r\n\0\0end"s,
                    "POST /f HTTP/1.0\r\nHost:host1\r\nContent-Length: 31\r\nConnection: close\r\n\r\n"
                    "Host: evil\r\nProxy-Foo: x\r\n\0\0end"s,
                    0},
        RewriteCase{"ChunkedFramingKept", "POST http://h/u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
                    "POST /u HTTP/1.1\r\nHost:h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// One byte stream and where its body must end. With done and failed both false the body still
// waits for bytes, or for the close of the connection.
struct BodyCase {
  const char* name;
  BodyFraming framing;
  // Used by the kLength cases; the other framings pass 0.
  std::int64_t length;
  // A std::string, since a chunk may hold NUL bytes that would end a C string early.
  std::string stream;
  std::size_t taken;  // bytes of the stream that belong to the body
  bool done;
  bool failed;
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

// Needs no gateway or registry, so it derives from the plain parameter fixture.
class BodyEnd : public ::testing::TestWithParam<BodyCase> {};

// Where a body ends, found the same whether its bytes come at once or one by one.
TEST_P(BodyEnd, IsFoundInAnyPieces) {
  const BodyCase& c = GetParam();
  MessageBody whole(c.framing, c.length);
  // Take returns how many bytes it used. The remainder, such as the next request after "hello"
  // with length 5, is left to the caller.
  EXPECT_EQ(whole.Take(c.stream), c.taken);
  EXPECT_EQ(whole.Done(), c.done);
  EXPECT_EQ(whole.Failed(), c.failed);

  // A new object, because a body keeps its position between calls and the first one has already
  // reached its end.
  MessageBody bytewise(c.framing, c.length);
  std::size_t taken = 0;
  // Stops once the end or an error is known, as a caller would; the bytes after that belong to
  // something else. With kNone the body is done at the start, so no byte is offered.
  for (std::size_t i = 0; i < c.stream.size() && !bytewise.Done() && !bytewise.Failed(); ++i) {
    taken += bytewise.Take(std::string_view(c.stream).substr(i, 1));
  }
  EXPECT_EQ(taken, c.taken);
  EXPECT_EQ(bytewise.Done(), c.done);
  EXPECT_EQ(bytewise.Failed(), c.failed);
}

// The Chunked case adds up as 3 + 7 for the first chunk, 3 + 8 for the second and 5 for the
// closing one, 26 in all, so NEXT is left over. Sizes are hexadecimal: 1F announces 31 bytes. A
// bad size or trailer line is consumed to its end before it fails, so 5x takes 4 bytes, but a bare
// line feed fails at once after 2. The overflow case has 17 hex digits, which is 2^64, one more
// than 64 bits hold. Data that runs past its size fails after 3 + 5 = 8 bytes, with the X not
// taken.
INSTANTIATE_TEST_SUITE_P(
    Cases, BodyEnd,
    ::testing::Values(
        BodyCase{"LengthExact", BodyFraming::kLength, 5, "hello", 5, true, false},
        BodyCase{"LengthThenNextRequest", BodyFraming::kLength, 5, "helloGET / HTTP/1.1\r\n", 5, true, false},
        BodyCase{"LengthShort", BodyFraming::kLength, 5, "hel", 3, false, false},
        BodyCase{"NoBody", BodyFraming::kNone, 0, "GET", 0, true, false},
        BodyCase{"CloseTakesAll", BodyFraming::kClose, 0, "anything\r\n\r\n0\r\n", 15, false, false},
        BodyCase{"Chunked", BodyFraming::kChunked, 0, "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\nNEXT", 26, true, false},
        BodyCase{"ChunkedExtensionsAndTrailer", BodyFraming::kChunked, 0,
                 "A;name=\"v\"\r\n0123456789\r\n0;x\r\nX-Sum: 1\r\nX-B: 2\r\n\r\nrest", 49, true, false},
        BodyCase{"ChunkedUpperHexAndBlanks", BodyFraming::kChunked, 0,
                 "1F \t;e\r\n" + std::string(31, 'x') + "\r\n0\r\n\r\n", 46, true, false},
        BodyCase{"ChunkedNulBytes", BodyFraming::kChunked, 0, "3\r\n\0\0\0\r\n0\r\n\r\n"s, 13, true, false},
        BodyCase{"ChunkedNotYetEnded", BodyFraming::kChunked, 0, "5\r\nhello\r\n", 10, false, false},
        BodyCase{"ChunkedLastChunkNoTrailerEnd", BodyFraming::kChunked, 0, "0\r\n", 3, false, false},
        BodyCase{"ChunkedNoSize", BodyFraming::kChunked, 0, "\r\nhello", 2, false, true},
        BodyCase{"ChunkedBadSize", BodyFraming::kChunked, 0, "5x\r\nhello\r\n", 4, false, true},
        BodyCase{"ChunkedSignedSize", BodyFraming::kChunked, 0, "-5\r\nhello", 4, false, true},
        BodyCase{"ChunkedBareLineFeed", BodyFraming::kChunked, 0, "5\nhello", 2, false, true},
        BodyCase{"ChunkedDataNotClosed", BodyFraming::kChunked, 0, "5\r\nhelloX\r\n", 8, false, true},
        BodyCase{"ChunkedSizeOverflows", BodyFraming::kChunked, 0, "10000000000000000\r\n", 19, false, true},
        BodyCase{"ChunkedBadTrailer", BodyFraming::kChunked, 0, "0\r\nno colon\r\n\r\n", 13, false, true},
        BodyCase{"ChunkedSizeLineTooLong", BodyFraming::kChunked, 0, "1;" + std::string(5000, 'e'), 4099, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// One answer head with the framing and the rewritten head expected from it. When parsed is false
// the fields after it are placeholders that the test does not look at.
struct AnswerCase {
  const char* name;
  std::string head;
  // True when the answer is to a HEAD request: it then has no body, whatever length it states.
  bool toHead;
  bool parsed;
  int status;
  BodyFraming framing;
  // The stated Content-Length, kept even where it does not frame the body: 500 for the HEAD
  // answer, 9 beside a chunked coding, 5 for a 204.
  std::int64_t length;
  std::string forBrowser;  // empty: not checked
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class Answer : public ::testing::TestWithParam<AnswerCase> {};

// The answer's status and fields decide where it ends; its hop-by-hop fields give way to
// "Connection: close", everything else passes as sent.
TEST_P(Answer, IsFramedAndLosesItsHopByHopFields) {
  const AnswerCase& c = GetParam();
  AnswerHead answer;
  ASSERT_EQ(ParseAnswerHead(c.head, c.toHead, answer), c.parsed);
  // A refused head has nothing more to compare, and its output is not examined.
  if (!c.parsed) return;
  EXPECT_EQ(answer.status, c.status);
  EXPECT_EQ(answer.framing, c.framing);
  EXPECT_EQ(answer.contentLength, c.length);
  if (!c.forBrowser.empty()) {
    EXPECT_EQ(std::string(HeadForBrowser(answer)), c.forBrowser);
  }
}

// The cases show an order of precedence: a HEAD request or status 100, 204 or 304 means no body;
// then a transfer coding decides, chunked if that is the last one and otherwise the close; then
// the length; and with neither, the close. In LengthAndKeepAlive the Connection line names X-Hop,
// so that field goes along with Keep-Alive and Proxy-Connection. Naming Transfer-Encoding does not
// remove it, as the browser could not find the end of the body without it. A length folded into "1
// 2" is no number, so that head is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, Answer,
    ::testing::Values(
        AnswerCase{"LengthAndKeepAlive",
                   "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: keep-alive, X-Hop\r\nKeep-Alive: timeout=5\r\n"
                   "X-Hop: 1\r\nProxy-Connection: keep-alive\r\nSet-Cookie: a=b\r\n\r\n",
                   false, true, 200, BodyFraming::kLength, 12,
                   "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nSet-Cookie: a=b\r\nConnection: close\r\n\r\n"},
        // More Connection lines than the gateway keeps aside at once: each still takes its fields.
        AnswerCase{"ManyConnectionLines",
                   "HTTP/1.1 200 OK\r\nConnection: X-A\r\nConnection: X-B\r\nConnection: X-C\r\nConnection: X-D\r\n"
                   "Connection: X-E, x-f\r\nX-A: 1\r\nX-F: 6\r\nX-G: 7\r\nX-E: 5\r\nContent-Length: 2\r\n\r\n",
                   false, true, 200, BodyFraming::kLength, 2,
                   "HTTP/1.1 200 OK\r\nX-G: 7\r\nContent-Length: 2\r\nConnection: close\r\n\r\n"},
        AnswerCase{"ConnectionCannotRemoveTheFraming",
                   "HTTP/1.1 200 OK\r\nConnection: Transfer-Encoding\r\nTransfer-Encoding: chunked\r\n\r\n", false,
                   true, 200, BodyFraming::kChunked, 0,
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"},
        AnswerCase{"ChunkedWinsOverLength",
                   "HTTP/1.1 200 OK\r\ncontent-length: 9\r\nTransfer-Encoding: chunked\r\n\r\n", false, true, 200,
                   BodyFraming::kChunked, 9,
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"},
        AnswerCase{"OtherCodingEndsAtClose", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", false, true, 200,
                   BodyFraming::kClose, 0, ""},
        AnswerCase{"NoFramingEndsAtClose", "HTTP/1.0 200 OK\r\nServer: s\r\n\r\n", false, true, 200,
                   BodyFraming::kClose, 0, "HTTP/1.0 200 OK\r\nServer: s\r\nConnection: close\r\n\r\n"},
        AnswerCase{"ZeroLength", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, true, 200, BodyFraming::kNone,
                   0, ""},
        AnswerCase{"HeadRequest", "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n", true, true, 200, BodyFraming::kNone,
                   500, "HTTP/1.1 200 OK\r\nContent-Length: 500\r\nConnection: close\r\n\r\n"},
        AnswerCase{"NoContent", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", false, true, 204,
                   BodyFraming::kNone, 5, ""},
        AnswerCase{"NotModified", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", false, true, 304,
                   BodyFraming::kNone, 0, ""},
        AnswerCase{"Interim", "HTTP/1.1 100 Continue\r\n\r\n", false, true, 100, BodyFraming::kNone, 0, ""},
        AnswerCase{"NoReason", "HTTP/1.1 404\r\nContent-Length: 1\r\n\r\n", false, true, 404, BodyFraming::kLength, 1,
                   ""},
        AnswerCase{"NotHttp", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false, false, 0, BodyFraming::kNone, 0, ""},
        AnswerCase{"HttpZeroNine", "<html>hello</html>\r\n\r\n", false, false, 0, BodyFraming::kNone, 0, ""},
        AnswerCase{"ShortStatus", "HTTP/1.1 20 OK\r\n\r\n", false, false, 0, BodyFraming::kNone, 0, ""},
        AnswerCase{"StatusBelow100", "HTTP/1.1 099 Odd\r\n\r\n", false, false, 0, BodyFraming::kNone, 0, ""},
        AnswerCase{"BadLength", "HTTP/1.1 200 OK\r\nContent-Length: 1,2\r\n\r\n", false, false, 0, BodyFraming::kNone,
                   0, ""},
        AnswerCase{"ConflictingLengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", false,
                   false, 0, BodyFraming::kNone, 0, ""},
        AnswerCase{"BadFieldLine", "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", false, false, 0, BodyFraming::kNone, 0,
                   ""},
        // Bare LF line ends are read as CR LF and go on as CR LF.
        AnswerCase{"BareLineFeeds", "HTTP/1.1 200 OK\nContent-Length: 3\nX-A: 1\n\n", false, true, 200,
                   BodyFraming::kLength, 3,
                   "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nX-A: 1\r\nConnection: close\r\n\r\n"},
        // Old forms repaired as Squid repairs them: a fold joins its field with one space, white
        // space before a colon goes; the repaired field frames the body.
        AnswerCase{"FoldedLinesJoined",
                   "HTTP/1.1 200 OK\r\nX-Long: one  \r\n \t two\r\n\tthree\r\nContent-Length: 2\r\n\r\n", false, true,
                   200, BodyFraming::kLength, 2,
                   "HTTP/1.1 200 OK\r\nX-Long: one two three\r\nContent-Length: 2\r\nConnection: close\r\n\r\n"},
        AnswerCase{"FoldedCodingList", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip,\r\n chunked\r\n\r\n", false, true,
                   200, BodyFraming::kChunked, 0,
                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nConnection: close\r\n\r\n"},
        AnswerCase{"SpaceBeforeColon", "HTTP/1.1 200 OK\r\nContent-Length \t: 7\r\nX-B : b\r\n\r\n", false, true, 200,
                   BodyFraming::kLength, 7,
                   "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nX-B: b\r\nConnection: close\r\n\r\n"},
        AnswerCase{"FoldBeforeAnyField", "HTTP/1.1 200 OK\r\n X-A: 1\r\n\r\n", false, false, 0, BodyFraming::kNone, 0,
                   ""},
        AnswerCase{"FoldBreaksTheLength", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n 2\r\n\r\n", false, false, 0,
                   BodyFraming::kNone, 0, ""},
        AnswerCase{"SpaceInsideName", "HTTP/1.1 200 OK\r\nX A: 1\r\n\r\n", false, false, 0, BodyFraming::kNone, 0, ""},
        AnswerCase{"OnlySpaceBeforeColon", "HTTP/1.1 200 OK\r\n\t: 1\r\n\r\n", false, false, 0, BodyFraming::kNone, 0,
                   ""},
        AnswerCase{"LoneCr", "HTTP/1.1 200 OK\r\nX-A: 1\rX-B: 2\r\n\r\n", false, false, 0, BodyFraming::kNone, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// One set of proxy settings and one target host. Choice 1 sends the listed hosts direct and the
// others to the proxy; choice 2 sends only the listed hosts to the proxy; with 0 or 7 the list has
// no effect.
struct UpstreamCase {
  const char* name;
  std::int32_t useProxy;
  const char* proxyAddress;
  std::int32_t proxyPort;  // 0: not written (default 8080)
  const char* exceptions;
  std::int32_t choice;
  const char* host;
  bool forward;
};

void PrintTo(const UpstreamCase& c, std::ostream* os) { *os << c.name; }

class Upstream : public GatewayTest, public ::testing::WithParamInterface<UpstreamCase> {};

TEST_P(Upstream, ChoosesProxyByExceptions) {
  const UpstreamCase& c = GetParam();
  WriteProfileInt("Connection", "useProxy", c.useProxy);
  WriteProfileString("Connection", "ProxyAddress", c.proxyAddress);
  // A zero leaves the value unwritten, which is how the default port gets tested.
  if (c.proxyPort != 0) WriteProfileInt("Connection", "ProxyPort", c.proxyPort);
  WriteProfileString("Connection", "proxyExceptions", c.exceptions);
  WriteProfileInt("Connection", "proxyExceptionChoice", c.choice);

  std::string host = c.host;
  // Differs from the proxy ports used in the table, so a port that was changed by mistake shows
  // up.
  std::uint16_t port = 81;
  // Host and port are passed by reference: they become the proxy's when the result is true and
  // must stay as they were when it is false.
  EXPECT_EQ(Gateway().ChooseUpstream(host, port), c.forward);
  if (c.forward) {
    EXPECT_EQ(host, c.proxyAddress);
    // The setting is cut to its low 16 bits: 0x10000 + 3128 is 68664 and gives 3128.
    EXPECT_EQ(port, c.proxyPort == 0 ? 8080 : (c.proxyPort & 0xFFFF));
  } else {
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, 81);
  }
}

// An entry matches when the host begins with it, in either case: server1 covers server10.lan, but
// server10 does not cover server1. Blanks around entries and empty entries are dropped. This
// matters in " a.com ;; b.com; ", since an empty entry would be the beginning of any host, and
// c.com would then go direct under choice 1. An empty list under choice 2 leaves the proxy with no
// hosts at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, Upstream,
    ::testing::Values(UpstreamCase{"ProxyOff", 0, "proxy1", 3128, "", 0, "a.com", false},
                      UpstreamCase{"EmptyProxyAddress", 1, "", 3128, "", 0, "a.com", false},
                      UpstreamCase{"DefaultProxyPort", 1, "proxy1", 0, "", 0, "a.com", true},
                      UpstreamCase{"PortLow16Bits", 1, "proxy1", 0x10000 + 3128, "", 0, "a.com", true},
                      UpstreamCase{"ChoiceZeroIgnoresExceptions", 1, "proxy1", 3128, "a.com", 0, "a.com", true},
                      UpstreamCase{"OtherChoiceIgnoresExceptions", 1, "proxy1", 3128, "a.com", 7, "a.com", true},
                      UpstreamCase{"ChoiceOneEmptyList", 1, "proxy1", 3128, "", 1, "a.com", true},
                      UpstreamCase{"ChoiceTwoEmptyList", 1, "proxy1", 3128, "", 2, "a.com", false},
                      UpstreamCase{"ChoiceOneFirstEntry", 1, "proxy1", 3128, " a.com ;; b.com; ", 1, "a.com", false},
                      UpstreamCase{"ChoiceOneSecondEntry", 1, "proxy1", 3128, " a.com ;; b.com; ", 1, "b.com", false},
                      UpstreamCase{"ChoiceOneOtherHost", 1, "proxy1", 3128, " a.com ;; b.com; ", 1, "c.com", true},
                      UpstreamCase{"ChoiceTwoSecondEntry", 1, "proxy1", 3128, " a.com ;; b.com; ", 2, "b.com", true},
                      UpstreamCase{"ChoiceTwoOtherHost", 1, "proxy1", 3128, " a.com ;; b.com; ", 2, "c.com", false},
                      UpstreamCase{"BeginsWithSameHost", 1, "proxy1", 3128, "server1", 2, "server1", true},
                      UpstreamCase{"BeginsWithLongerHost", 1, "proxy1", 3128, "server1", 2, "server10.lan", true},
                      UpstreamCase{"BeginsWithIgnoresCase", 1, "proxy1", 3128, "Server1", 2, "SERVER10.LAN", true},
                      UpstreamCase{"LongerEntryNoMatch", 1, "proxy1", 3128, "server10", 2, "server1", false},
                      UpstreamCase{"EmptyHostNoMatch", 1, "proxy1", 3128, "server1", 2, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

class OpenUpstreamTest : public GatewayTest {
 protected:
  // The proxy is on loopback, yet the tests that call this do not set allowLocalTargets: the
  // refusal of local addresses concerns the target of a request, not the configured proxy.
  void UseProxy(std::uint16_t port) {
    WriteProfileInt("Connection", "useProxy", 1);
    WriteProfileString("Connection", "ProxyAddress", "127.0.0.1");
    WriteProfileInt("Connection", "ProxyPort", port);
  }
  // The route of an admitted machine's request on an up link (any port may tunnel), then the
  // opening of its upstream; `tunnel` and `ftp` tell the route, `host` the upstream once opened.
  static TargetResult Open(WWWSocket& browser, bool& tunnel, bool& ftp, std::string& host) {
    // Admission and the link are given as settled, so the route depends on the request alone.
    RouteFacts facts{.admitted = true, .headParsed = browser.HeadParsed(), .linkUp = true};
    browser.ReadRequestFacts(facts);
    // Set after the facts are read, so that the reading cannot put its own answer in its place.
    facts.tunnelPortListed = true;  // the tunnel ports have tests of their own
    const Route route = DecideRoute(browser.Head(), facts);
    tunnel = route == Route::kTunnel;
    ftp = route == Route::kFtp;
    const TargetResult result = browser.OpenUpstream(route);
    // Written only on success, so a caller can tell from its old value that nothing was opened.
    if (result == TargetResult::kOk) host = browser.UpstreamHost();
    return result;
  }
};

// To the upstream proxy the request keeps its absolute URL and its "Proxy-" lines; only the
// browser's own connection headers give way to the close headers. The proxy is on this computer,
// so the target must be checked here: a number, which needs no name server.
TEST_F(OpenUpstreamTest, ProxyKeepsProxyLinesAndAbsoluteUrl) {
  // Opens its port before the proxy setting is written, as the setting needs the number and the
  // connection needs someone listening.
  LoopbackListener proxy;
  ASSERT_NE(proxy.Port(), 0);
  UseProxy(proxy.Port());
  WWWSocket browser(&Gateway(), true);
  browser.SetRequestText(
      "GET http://192.0.2.1/a HTTP/1.1\r\nProxy-Connection: keep-alive\r\nProxy-Authorization: Basic eA==\r\n"
      "Connection: keep-alive\r\nUser-Agent: t\r\n\r\n");
  // Both flags begin with the opposite of the expected value, so the checks show that Open has set
  // them.
  bool tunnel = true;
  bool ftp = true;
  std::string host;
  ASSERT_EQ(Open(browser, tunnel, ftp, host), TargetResult::kOk);
  EXPECT_FALSE(tunnel);
  EXPECT_FALSE(ftp);
  EXPECT_EQ(host, "127.0.0.1");
  // Proxy-Authorization is meant for the proxy and passes, unlike in the direct form, where it is
  // removed. No Host line is added either.
  EXPECT_EQ(browser.ForwardedHead(),
            "GET http://192.0.2.1/a HTTP/1.1\r\nProxy-Authorization: Basic eA==\r\nUser-Agent: t\r\n"
            "Connection: close\r\nProxy-Connection: close\r\n\r\n");
}

TEST_F(OpenUpstreamTest, ConnectThroughProxyGoesExactlyAsSent) {
  LoopbackListener proxy;
  ASSERT_NE(proxy.Port(), 0);
  UseProxy(proxy.Port());
  WWWSocket browser(&Gateway(), true);
  const std::string request = "CONNECT 192.0.2.1:443 HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n";
  browser.SetRequestText(request);
  bool tunnel = true;
  bool ftp = true;
  std::string host;
  ASSERT_EQ(Open(browser, tunnel, ftp, host), TargetResult::kOk);
  EXPECT_EQ(host, "127.0.0.1");
  // Even Proxy-Connection: keep-alive stays and no close header is added, in contrast to the GET
  // above.
  EXPECT_EQ(browser.ForwardedHead(), request);
}

// Without redirection a CONNECT (to a port Connection\tunnelPorts lists) is a tunnel to the host
// and port it names.
TEST_F(OpenUpstreamTest, DirectConnectGoesToTheNamedPort) {
  // The origin of this test listens on loopback, which is refused as a target without this
  // setting.
  WriteProfileInt("Connection", "allowLocalTargets", 1);
  LoopbackListener origin;
  ASSERT_NE(origin.Port(), 0);
  WWWSocket browser(&Gateway(), true);
  browser.SetRequestText("CONNECT 127.0.0.1:" + std::to_string(origin.Port()) + " HTTP/1.1\r\n\r\n");
  bool tunnel = true;
  bool ftp = true;
  std::string host;
  ASSERT_EQ(Open(browser, tunnel, ftp, host), TargetResult::kOk);
  EXPECT_TRUE(tunnel);
  EXPECT_EQ(host, "127.0.0.1");
}

// Loopback is this machine's own: refused (kForbidden, nothing connected) unless
// Connection\allowLocalTargets allows it, whichever way the request names it.
TEST_F(OpenUpstreamTest, LoopbackTargetsAreRefusedUnlessAllowed) {
  LoopbackListener origin;
  ASSERT_NE(origin.Port(), 0);
  const std::string port = std::to_string(origin.Port());
  const std::string requests[] = {"CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\n\r\n",
                                  "GET http://127.0.0.2:" + port + "/ HTTP/1.0\r\n\r\n",
                                  "GET http://0.0.0.0:" + port + "/ HTTP/1.0\r\n\r\n",
                                  "GET http://localhost:" + port + "/ HTTP/1.0\r\n\r\n",
                                  "GET http://2130706433:" + port + "/ HTTP/1.0\r\n\r\n",
                                  "GET ftp://127.0.0.1/pub/ HTTP/1.0\r\n\r\n",
                                  "GET http://[::1]:" + port + "/ HTTP/1.0\r\n\r\n",
                                  "CONNECT [::1]:" + port + " HTTP/1.1\r\n\r\n",
                                  "GET http://[::]:" + port + "/ HTTP/1.0\r\n\r\n",
                                  "GET http://[::ffff:127.0.0.1]:" + port + "/ HTTP/1.0\r\n\r\n",
                                  "GET ftp://[::ffff:127.0.0.1]/pub/ HTTP/1.0\r\n\r\n"};
  // The same requests run under both values, so the refusals of the first round are shown to come
  // from the setting and not from a malformed request.
  for (const int allowed : {0, 1}) {
    WriteProfileInt("Connection", "allowLocalTargets", allowed);
    for (const std::string& request : requests) {
      // A new connection for each request, so no upstream or parsed head is carried over from the
      // one before.
      WWWSocket browser(&Gateway(), true);
      browser.SetRequestText(request);
      bool tunnel = false;
      bool ftp = false;
      std::string host;
      // Allowed, a target may still refuse by itself (nothing listens on 127.0.0.2): a failure,
      // not a refusal.
      const bool refused = Open(browser, tunnel, ftp, host) == TargetResult::kForbidden;
      EXPECT_EQ(refused, allowed == 0) << request;
    }
  }
}

// An ftp: URL without a port goes to the FTP gateway: nothing is connected, the host is given.
TEST_F(OpenUpstreamTest, FtpUrlIsNotConnected) {
  WWWSocket browser(&Gateway(), true);
  // An address: the destination check resolves the host, and no name is looked up in tests.
  browser.SetRequestText("GET ftp://192.0.2.1/pub/ HTTP/1.0\r\n\r\n");
  bool tunnel = true;
  bool ftp = false;
  std::string host;
  ASSERT_EQ(Open(browser, tunnel, ftp, host), TargetResult::kOk);
  EXPECT_TRUE(ftp);
  EXPECT_FALSE(tunnel);
  EXPECT_EQ(host, "192.0.2.1");
  // The host is known although no connection exists, so code that handles this route must not
  // expect an upstream socket.
  EXPECT_EQ(browser.Upstream(), nullptr);
}

// The tunnel ports: ';'-separated, blanks around entries ignored, 443 by default.
TEST_F(GatewayTest, TunnelPortsSetting) {
  // Asked before anything is written, so these two checks see the default list.
  EXPECT_TRUE(WWWSocket::IsTunnelPort(443));
  EXPECT_FALSE(WWWSocket::IsTunnelPort(22));
  // x22 is not a number and is skipped without giving 22. The empty entry between the semicolons
  // does not admit port 0, and 44 is not taken for the beginning of 443.
  WriteProfileString("Connection", "tunnelPorts", " 443 ; 8443;;x22;563 ");
  const struct {
    std::uint16_t port;
    bool listed;
  } cases[] = {{443, true}, {8443, true}, {563, true}, {22, false}, {0, false}, {80, false}, {44, false}};
  for (const auto& c : cases) EXPECT_EQ(WWWSocket::IsTunnelPort(c.port), c.listed) << c.port;
  // An empty value that was written differs from a missing one: the missing one stands for 443,
  // the empty one for no port.
  WriteProfileString("Connection", "tunnelPorts", "");
  EXPECT_FALSE(WWWSocket::IsTunnelPort(443)) << "an empty list allows no tunnel";
}

// No host in the request and no default server: the outgoing connection fails.
TEST_F(OpenUpstreamTest, NoHostAndNoDefaultServerFails) {
  WWWSocket browser(&Gateway(), true);
  // A path without a Host line names no server, so there is nothing to connect to.
  browser.SetRequestText("GET /x HTTP/1.0\r\n\r\n");
  bool tunnel = false;
  bool ftp = false;
  // A value no upstream could have given, to show that a failed opening leaves the caller's host
  // alone.
  std::string host = "unchanged";
  EXPECT_EQ(Open(browser, tunnel, ftp, host), TargetResult::kFailed);
  EXPECT_EQ(host, "unchanged");
}

}  // namespace

namespace {

// The request's settings as one struct, the seam for tests without a registry: the upstream
// choice and the tunnel ports follow it alone, whatever the registry holds.
TEST_F(GatewayTest, RequestSettingsDecideWithoutTheRegistry) {
  // The registry says the opposite of the struct below, so a choice that still read the registry
  // would not pick the proxy and would fail the second check.
  WriteProfileInt("Connection", "useProxy", 0);
  RequestSettings settings;
  settings.useProxy = true;
  settings.proxyAddress = "proxy1";
  settings.proxyPort = 3128;
  // intranet.lan begins with intra, so under choice 1 it goes direct, while example.org matches no
  // entry and goes to the proxy.
  settings.proxyExceptions = "intra;";
  settings.proxyExceptionChoice = 1;
  std::string host = "intranet.lan";
  std::uint16_t port = 80;
  EXPECT_FALSE(Gateway().ChooseUpstream(settings, host, port)) << "an exception goes direct";
  // Only the host is set again: the direct choice before left the port at 80, and the proxy's port
  // replaces it now.
  host = "example.org";
  ASSERT_TRUE(Gateway().ChooseUpstream(settings, host, port));
  EXPECT_EQ(host, "proxy1");
  EXPECT_EQ(port, 3128);
  // This form takes the list as an argument, so no port setting is written; with an empty list
  // even 443 is refused.
  EXPECT_TRUE(WWWSocket::IsTunnelPort(8443, "443;8443"));
  EXPECT_FALSE(WWWSocket::IsTunnelPort(443, ""));
}

}  // namespace
