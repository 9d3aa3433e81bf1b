// Preparing a request for an origin server or the upstream proxy, and the choice between them.
#include <ostream>
#include <string>
#include <vector>

#include "service/settings/Settings.h"
#include "service/wwwsocket/WWWSocket.h"
#include "tests/unit/gateway/GatewayTestSupport.h"

namespace {

using namespace std::string_literals;

struct RewriteCase {
  const char* name;
  std::string request;
  std::string forwarded;
  std::uint16_t explicitPort;
};

void PrintTo(const RewriteCase& c, std::ostream* os) { *os << c.name; }

class DirectRewrite : public GatewayTest, public ::testing::WithParamInterface<RewriteCase> {};

// The preparation for an origin server, step by step as the forwarding path makes it.
TEST_P(DirectRewrite, GivesPathFormWithHostLine) {
  WWWSocket socket(&Gateway(), true);
  socket.SetRequestText(GetParam().request);
  std::vector<std::string> lines;
  socket.SplitRequestLines(lines);
  std::uint16_t explicitPort = 0;
  std::uint16_t schemePort = 0;
  const std::string host = socket.GetRequestHost(lines, explicitPort, schemePort);
  socket.RewriteRequestLine(lines, explicitPort, schemePort);
  WWWSocket::EnsureHostHeader(lines, host, explicitPort);
  socket.RebuildRequest(lines);
  EXPECT_EQ(socket.RequestText(), GetParam().forwarded);
  EXPECT_EQ(explicitPort, GetParam().explicitPort);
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
        RewriteCase{"AlreadyPathForm", "GET /x?y=1 HTTP/1.1\r\nHost: h\r\n\r\n",
                    "GET /x?y=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 0},
        RewriteCase{"ProxyAndConnectionLines",
                    "GET http://host1/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\nproxy-authorization: Basic eA==\r\n"
                    "Connection: keep-alive\r\nConnection-Id: 5\r\nUser-Agent: t\r\n\r\n",
                    "GET / HTTP/1.1\r\nHost:host1\r\nConnection-Id: 5\r\nUser-Agent: t\r\nConnection: close\r\n\r\n", 0},
        RewriteCase{"BodyByteForByte",
                    "POST http://host1/f HTTP/1.0\r\nContent-Length: 31\r\n\r\nHost: evil\r\nProxy-Foo: x\r\n\0\0end"s,
                    "POST /f HTTP/1.0\r\nHost:host1\r\nContent-Length: 31\r\nConnection: close\r\n\r\n"
                    "Host: evil\r\nProxy-Foo: x\r\n\0\0end"s,
                    0}),
    [](const auto& info) { return std::string(info.param.name); });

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
  if (c.proxyPort != 0) WriteProfileInt("Connection", "ProxyPort", c.proxyPort);
  WriteProfileString("Connection", "proxyExceptions", c.exceptions);
  WriteProfileInt("Connection", "proxyExceptionChoice", c.choice);

  std::string host = c.host;
  std::uint16_t port = 81;
  EXPECT_EQ(Gateway().ChooseUpstream(host, port), c.forward);
  if (c.forward) {
    EXPECT_EQ(host, c.proxyAddress);
    EXPECT_EQ(port, c.proxyPort == 0 ? 8080 : (c.proxyPort & 0xFFFF));
  } else {
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, 81);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Upstream,
    ::testing::Values(
        UpstreamCase{"ProxyOff", 0, "proxy1", 3128, "", 0, "a.com", false},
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
  void UseProxy(std::uint16_t port) {
    WriteProfileInt("Connection", "useProxy", 1);
    WriteProfileString("Connection", "ProxyAddress", "127.0.0.1");
    WriteProfileInt("Connection", "ProxyPort", port);
  }
};

// To the upstream proxy the request keeps its absolute URL and its "Proxy-" lines; only the
// browser's own connection headers give way to the close headers.
TEST_F(OpenUpstreamTest, ProxyKeepsProxyLinesAndAbsoluteUrl) {
  LoopbackListener proxy;
  ASSERT_NE(proxy.Port(), 0);
  UseProxy(proxy.Port());
  WWWSocket browser(&Gateway(), true);
  browser.SetRequestText(
      "GET http://host1/a HTTP/1.1\r\nProxy-Connection: keep-alive\r\nProxy-Authorization: Basic eA==\r\n"
      "Connection: keep-alive\r\nUser-Agent: t\r\n\r\n");
  bool tunnel = true;
  bool ftp = true;
  std::string host;
  ASSERT_TRUE(browser.OpenUpstream(tunnel, ftp, host, true));
  EXPECT_FALSE(tunnel);
  EXPECT_FALSE(ftp);
  EXPECT_EQ(host, "127.0.0.1");
  EXPECT_EQ(browser.RequestText(),
            "GET http://host1/a HTTP/1.1\r\nProxy-Authorization: Basic eA==\r\nUser-Agent: t\r\n"
            "Connection: close\r\nProxy-Connection: close\r\n\r\n");
}

TEST_F(OpenUpstreamTest, ConnectThroughProxyGoesExactlyAsSent) {
  LoopbackListener proxy;
  ASSERT_NE(proxy.Port(), 0);
  UseProxy(proxy.Port());
  WWWSocket browser(&Gateway(), true);
  const std::string request = "CONNECT host1:443 HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n";
  browser.SetRequestText(request);
  bool tunnel = true;
  bool ftp = true;
  std::string host;
  ASSERT_TRUE(browser.OpenUpstream(tunnel, ftp, host, true));
  EXPECT_EQ(host, "127.0.0.1");
  EXPECT_EQ(browser.RequestText(), request);
}

// Without redirection a CONNECT is connected to the host and port it names; only 443 tunnels.
TEST_F(OpenUpstreamTest, DirectConnectGoesToTheNamedPort) {
  WriteProfileInt("Connection", "allowLocalTargets", 1);
  LoopbackListener origin;
  ASSERT_NE(origin.Port(), 0);
  WWWSocket browser(&Gateway(), true);
  browser.SetRequestText("CONNECT 127.0.0.1:" + std::to_string(origin.Port()) + " HTTP/1.1\r\n\r\n");
  bool tunnel = true;
  bool ftp = true;
  std::string host;
  ASSERT_TRUE(browser.OpenUpstream(tunnel, ftp, host, true));
  EXPECT_FALSE(tunnel) << "only port 443 is a tunnel";
  EXPECT_EQ(host, "127.0.0.1");
}

// Loopback is this machine's own: refused (WSAEACCES, nothing connected) unless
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
                                  "GET ftp://127.0.0.1/pub/ HTTP/1.0\r\n\r\n"};
  for (const int allowed : {0, 1}) {
    WriteProfileInt("Connection", "allowLocalTargets", allowed);
    for (const std::string& request : requests) {
      WWWSocket browser(&Gateway(), true);
      browser.SetRequestText(request);
      bool tunnel = false;
      bool ftp = false;
      std::string host;
      WSASetLastError(0);
      // Allowed, a target may still refuse by itself (nothing listens on 127.0.0.2).
      const bool refused = !browser.OpenUpstream(tunnel, ftp, host, true) && WSAGetLastError() == WSAEACCES;
      EXPECT_EQ(refused, allowed == 0) << request;
    }
  }
}

// An ftp: URL without a port goes to the FTP gateway: nothing is connected, the host is given.
TEST_F(OpenUpstreamTest, FtpUrlIsNotConnected) {
  WWWSocket browser(&Gateway(), true);
  browser.SetRequestText("GET ftp://ftp.invalid/pub/ HTTP/1.0\r\n\r\n");
  bool tunnel = true;
  bool ftp = false;
  std::string host;
  ASSERT_TRUE(browser.OpenUpstream(tunnel, ftp, host, true));
  EXPECT_TRUE(ftp);
  EXPECT_FALSE(tunnel);
  EXPECT_EQ(host, "ftp.invalid");
  ASSERT_NE(browser.Peer(), nullptr);
  EXPECT_EQ(browser.Peer()->Peer(), &browser);
}

// No host in the request and no default server: the outgoing connection fails.
TEST_F(OpenUpstreamTest, NoHostAndNoDefaultServerFails) {
  WWWSocket browser(&Gateway(), true);
  browser.SetRequestText("GET /x HTTP/1.0\r\n\r\n");
  bool tunnel = false;
  bool ftp = false;
  std::string host = "unchanged";
  EXPECT_FALSE(browser.OpenUpstream(tunnel, ftp, host, true));
  EXPECT_EQ(host, "unchanged");
}

}  // namespace
