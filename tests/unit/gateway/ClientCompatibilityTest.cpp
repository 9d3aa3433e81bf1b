// What real clients and servers send and expect beyond the common case: heads whose lines end in
// a bare LF, servers that speak another protocol, HTTP/1.0 browsers given a chunked answer, and
// Upgrade requests.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "service/wwwsocket/AnswerHead.h"
#include "service/wwwsocket/MessageBody.h"
#include "service/wwwsocket/RequestHead.h"

namespace {

using namespace std::string_literals;

struct ScanCase {
  const char* name;
  std::string text;
  HeadProgress progress;
  std::size_t end;  // when complete: the head's end; when malformed: the bytes it takes to know
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

using HeadFinder = HeadProgress (*)(std::string_view, std::size_t&, std::size_t);

// The same answer whether the bytes come at once or one at a time (each call resuming where the
// one before stopped), and a malformed head is known as soon as the byte that rules it out is in.
void ExpectFoundAtOnceOrByteByByte(HeadFinder find, const ScanCase& c) {
  std::size_t end = 0;
  EXPECT_EQ(find(c.text, end, 0), c.progress);
  if (c.progress == HeadProgress::kComplete) {
    EXPECT_EQ(end, c.end);
  }

  HeadProgress progress = HeadProgress::kIncomplete;
  std::size_t seen = 0;
  std::size_t arrived = 0;
  while (progress == HeadProgress::kIncomplete && arrived < c.text.size()) {
    ++arrived;
    progress = find(std::string_view(c.text).substr(0, arrived), end, seen);
    seen = arrived;
  }
  EXPECT_EQ(progress, c.progress);
  if (c.progress == HeadProgress::kComplete) {
    EXPECT_EQ(end, c.end);
  }
  if (c.progress == HeadProgress::kMalformed) {
    EXPECT_EQ(arrived, c.end) << "not refused at the byte that rules it out";
  }
}

class RequestHeadEnd : public ::testing::TestWithParam<ScanCase> {};

TEST_P(RequestHeadEnd, IsFoundAtOnceOrByteByByte) {
  ExpectFoundAtOnceOrByteByByte(
      [](std::string_view text, std::size_t& end, std::size_t from) { return FindRequestHeadEnd(text, end, from); },
      GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestHeadEnd,
    ::testing::Values(
        ScanCase{"CrLf", "GET / HTTP/1.1\r\nHost: h\r\n\r\nbody", HeadProgress::kComplete, 27},
        ScanCase{"BareLf", "GET / HTTP/1.1\nHost: h\n\nbody", HeadProgress::kComplete, 24},
        ScanCase{"BareLfBlankAfterCrLf", "GET / HTTP/1.1\r\nHost: h\r\n\nbody", HeadProgress::kComplete, 26},
        ScanCase{"CrLfBlankAfterBareLf", "GET / HTTP/1.1\nHost: h\n\r\nbody", HeadProgress::kComplete, 25},
        ScanCase{"RequestLineOnly", "GET http://h/ HTTP/1.0\n\n", HeadProgress::kComplete, 24},
        ScanCase{"NotYetEnded", "GET / HTTP/1.1\nHost: h\n", HeadProgress::kIncomplete, 0},
        ScanCase{"EndsInCr", "GET / HTTP/1.1\r\nHost: h\r\n\r", HeadProgress::kIncomplete, 0},
        ScanCase{"RequestLineNotYetEnded", "GET / HTT", HeadProgress::kIncomplete, 0},
        ScanCase{"BodyNotLookedAt", "POST / HTTP/1.1\nContent-Length: 3\n\na\rb\0"s, HeadProgress::kComplete, 35},
        ScanCase{"LoneCrInField", "GET / HTTP/1.1\r\nHost: h\rX-A: 1\r\n\r\n", HeadProgress::kMalformed, 25},
        ScanCase{"LoneCrBeforeTheEnd", "GET / HTTP/1.1\r\nX-A: 1\rX", HeadProgress::kMalformed, 24},
        ScanCase{"CrOnlyLines", "GET / HTTP/1.1\rHost: h\r\r", HeadProgress::kMalformed, 16},
        ScanCase{"NulInHead", "GET / HTTP/1.1\r\nX-A: \0\r\n"s, HeadProgress::kMalformed, 22},
        ScanCase{"NoRequestLine", "hello there\n", HeadProgress::kMalformed, 12},
        ScanCase{"BadVersion", "GET / HTTP/1.1x\r\n", HeadProgress::kMalformed, 17},
        ScanCase{"EmptyFirstLine", "\r\nGET / HTTP/1.1\r\n\r\n", HeadProgress::kMalformed, 2}),
    [](const auto& info) { return std::string(info.param.name); });

class AnswerHeadEnd : public ::testing::TestWithParam<ScanCase> {};

TEST_P(AnswerHeadEnd, IsFoundAtOnceOrByteByByte) {
  ExpectFoundAtOnceOrByteByByte(
      [](std::string_view text, std::size_t& end, std::size_t from) { return FindAnswerHeadEnd(text, end, from); },
      GetParam());
}

// A server that speaks something else is known by its first bytes or its first line: the
// browser gets its 502 then, not when the server's silence has outlasted the time limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerHeadEnd,
    ::testing::Values(ScanCase{"CrLf", "HTTP/1.1 200 OK\r\nServer: s\r\n\r\nbody", HeadProgress::kComplete, 30},
                      ScanCase{"BareLf", "HTTP/1.1 200 OK\nServer: s\n\nbody", HeadProgress::kComplete, 27},
                      ScanCase{"Mixed", "HTTP/1.1 200 OK\r\nServer: s\n\r\nbody", HeadProgress::kComplete, 29},
                      ScanCase{"StatusLineOnly", "HTTP/1.0 204 No Content\n\n", HeadProgress::kComplete, 25},
                      ScanCase{"NotYetEnded", "HTTP/1.1 200 OK\r\nServer: s\r\n", HeadProgress::kIncomplete, 0},
                      ScanCase{"FirstLineNotYetEnded", "HTTP/1.1 200 O", HeadProgress::kIncomplete, 0},
                      ScanCase{"FtpGreeting", "220 pyftpdlib ready.\r\n", HeadProgress::kMalformed, 1},
                      ScanCase{"SshBanner", "SSH-2.0-OpenSSH_9.2\r\n", HeadProgress::kMalformed, 1},
                      ScanCase{"HtmlWithoutHead", "<html>hello</html>", HeadProgress::kMalformed, 1},
                      ScanCase{"LowerCaseVersion", "http/1.1 200 OK\r\n\r\n", HeadProgress::kMalformed, 1},
                      ScanCase{"HttpButNoStatus", "HTTP/1.1 OK\r\n\r\n", HeadProgress::kMalformed, 13},
                      ScanCase{"NoStatusLineAtAll", "HTTP/ is not a status line\n", HeadProgress::kMalformed, 27}),
    [](const auto& info) { return std::string(info.param.name); });

// A head with bare LF line ends reads as its CR LF twin, and goes on with CR LF ends; a lone CR
// is still refused.
TEST(BareLineFeedHead, ParsesLikeCrLfAndIsRewrittenWithCrLf) {
  const std::string crlf =
      "POST http://h:81/up HTTP/1.1\r\nHost: h:81\r\nContent-Length: 5\r\nProxy-Connection: keep-alive\r\n\r\n";
  const std::string lf =
      "POST http://h:81/up HTTP/1.1\nHost: h:81\nContent-Length: 5\r\nProxy-Connection: keep-alive\n\n";
  RequestHead a;
  RequestHead b;
  std::string reason;
  ASSERT_TRUE(ParseRequestHead(crlf, a, &reason)) << reason;
  ASSERT_TRUE(ParseRequestHead(lf, b, &reason)) << reason;
  EXPECT_EQ(b.fields, a.fields);
  EXPECT_EQ(b.headBytes, lf.size());
  EXPECT_EQ(b.framing, BodyFraming::kLength);
  EXPECT_EQ(b.contentLength, 5);
  EXPECT_EQ(HeadForOrigin(b), HeadForOrigin(a));
  EXPECT_EQ(HeadForOrigin(b), "POST /up HTTP/1.1\r\nHost: h:81\r\nContent-Length: 5\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(HeadForProxy(b), HeadForProxy(a));

  for (const std::string bad : {"GET / HTTP/1.1\nX-A: 1\rX-B: 2\n\n", "GET / HTTP/1.1\r\nX-A: 1\r\r\n\r\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseRequestHead(bad, a));
  }
}

// An Upgrade goes neither to an origin server nor to the upstream proxy, and with the browser's
// Connection line the token naming it goes too: the server answers as to any request.
TEST(UpgradeRequest, LosesUpgradeOnTheWayUp) {
  RequestHead head;
  ASSERT_TRUE(ParseRequestHead(
      "GET http://h/chat HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, Upgrade\r\nUPGRADE: websocket\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
      head));
  EXPECT_EQ(HeadForOrigin(head),
            "GET /chat HTTP/1.1\r\nHost: h\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(HeadForProxy(head),
            "GET http://h/chat HTTP/1.1\r\nHost: h\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n");
  // A CONNECT (WebSocket over a tunnel) goes to the proxy with its lines as sent.
  ASSERT_TRUE(ParseRequestHead("CONNECT h:443 HTTP/1.1\r\nUpgrade: x\r\n\r\n", head));
  EXPECT_EQ(HeadForProxyTunnel(head), "CONNECT h:443 HTTP/1.1\r\nUpgrade: x\r\n\r\n");
}

struct ContentCase {
  const char* name;
  BodyFraming framing;
  std::int64_t length;
  std::string stream;
  std::string content;  // what an HTTP/1.0 browser gets
  bool done;
};

void PrintTo(const ContentCase& c, std::ostream* os) { *os << c.name; }

class BodyContent : public ::testing::TestWithParam<ContentCase> {};

// The content is the same whether the bytes come at once or one at a time, and is taken as it
// streams: never more than the bytes handed in.
TEST_P(BodyContent, IsTakenOutOfItsFramingAsItStreams) {
  const ContentCase& c = GetParam();
  MessageBody whole(c.framing, c.length);
  std::string content;
  const std::size_t taken = whole.TakeContent(c.stream, content);
  EXPECT_EQ(content, c.content);
  EXPECT_EQ(whole.Done(), c.done);

  MessageBody bytewise(c.framing, c.length);
  MessageBody counting(c.framing, c.length);
  std::string pieces;
  std::size_t bytewiseTaken = 0;
  for (std::size_t i = 0; i < c.stream.size() && !bytewise.Done() && !bytewise.Failed(); ++i) {
    const std::string_view piece = std::string_view(c.stream).substr(i, 1);
    std::string out;
    bytewiseTaken += bytewise.TakeContent(piece, out);
    EXPECT_LE(out.size(), 1u);
    pieces += out;
    counting.Take(piece);
  }
  EXPECT_EQ(pieces, c.content);
  EXPECT_EQ(bytewiseTaken, taken);
  EXPECT_EQ(bytewise.Done(), c.done);
  EXPECT_EQ(counting.Done(), c.done) << "Take and TakeContent find the same end";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BodyContent,
    ::testing::Values(ContentCase{"Chunked", BodyFraming::kChunked, 0,
                                  "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\nNEXT", "hello world", true},
                      ContentCase{"ChunkedTrailerDropped", BodyFraming::kChunked, 0,
                                  "3\r\nabc\r\n0\r\nX-Sum: 9\r\nX-B: 2\r\n\r\n", "abc", true},
                      ContentCase{"ChunkedDataLooksLikeFraming", BodyFraming::kChunked, 0,
                                  "A\r\n0\r\n\r\n\0\r\n3\r\r\n0\r\n\r\n"s, "0\r\n\r\n\0\r\n3\r"s, true},
                      ContentCase{"ChunkedNotYetEnded", BodyFraming::kChunked, 0, "4\r\nabcd\r\n2\r\nef", "abcdef",
                                  false},
                      ContentCase{"ChunkedBroken", BodyFraming::kChunked, 0, "2\r\nabX\r\n", "ab", false},
                      ContentCase{"Length", BodyFraming::kLength, 4, "abcdefg", "abcd", true},
                      ContentCase{"Close", BodyFraming::kClose, 0, "5\r\nhello\r\n", "5\r\nhello\r\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

// An HTTP/1.0 browser gets no Transfer-Encoding line (nor the Content-Length a chunked answer
// carried): its body ends at the close. An HTTP/1.1 browser keeps the coding.
TEST(AnswerForHttp10, CarriesNoTransferEncoding) {
  AnswerHead answer;
  ASSERT_TRUE(ParseAnswerHead(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 9\r\nTrailer: X-Sum\r\nX-A: 1\r\n\r\n", false,
      answer));
  ASSERT_EQ(answer.framing, BodyFraming::kChunked);
  EXPECT_EQ(HeadForBrowser(answer, false), "HTTP/1.1 200 OK\r\nTrailer: X-Sum\r\nX-A: 1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(HeadForBrowser(answer),
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\nX-A: 1\r\nConnection: close\r\n\r\n");
  EXPECT_FALSE(KnowsTransferCodings("HTTP/1.0"));
  EXPECT_TRUE(KnowsTransferCodings("HTTP/1.1"));

  // A switch of protocols is no interim answer: the gateway answers for it with its failure page.
  ASSERT_TRUE(ParseAnswerHead("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", false, answer));
  EXPECT_TRUE(IsProtocolSwitch(answer));
  EXPECT_FALSE(IsInterim(answer));
}

// The codings a browser cannot read, over every Transfer-Encoding line: the last chunked one
// frames the body and is taken off for an HTTP/1.0 browser; any other needs an HTTP/1.1 browser
// whose TE asks for it.
TEST(AnswerCodings, ThoseTheBrowserCannotReadAreNamed) {
  const struct {
    const char* fields;
    const char* version;
    const char* te;
    const char* unread;
  } cases[] = {
      {"Transfer-Encoding: chunked\r\n", "HTTP/1.1", "", ""},
      {"Transfer-Encoding: chunked\r\n", "HTTP/1.0", "", ""},
      {"Transfer-Encoding: gzip, chunked\r\n", "HTTP/1.1", "gzip", ""},
      {"Transfer-Encoding: gzip, chunked\r\n", "HTTP/1.1", "", "gzip"},
      {"Transfer-Encoding: gzip, chunked\r\n", "HTTP/1.0", "gzip", "gzip"},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: br, chunked\r\n", "HTTP/1.1", "br", "gzip"},
      {"Transfer-Encoding: chunked, gzip\r\n", "HTTP/1.0", "", "chunked, gzip"},  // ends at the close
      {"Content-Length: 3\r\n", "HTTP/1.0", "", ""},
  };
  for (const auto& c : cases) {
    AnswerHead answer;
    ASSERT_TRUE(ParseAnswerHead(std::string("HTTP/1.1 200 OK\r\n") + c.fields + "\r\n", false, answer)) << c.fields;
    EXPECT_EQ(CodingsBrowserCannotRead(answer, c.version, c.te), c.unread) << c.fields << c.version;
  }
}

}  // namespace
