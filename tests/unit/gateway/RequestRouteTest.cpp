// The route of a request, decided once from its head and the facts the gateway gives.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "service/wwwsocket/RequestRoute.h"

namespace {

// The facts of an admitted machine on an up link, with a parsed head, going direct.
constexpr RouteFacts kPlain{.admitted = true, .headParsed = true, .linkUp = true};

RouteFacts With(RouteFacts facts, bool RouteFacts::*fact, bool value) {
  facts.*fact = value;
  return facts;
}

RouteFacts ToUpstream(bool viaProxy, std::uint16_t port, bool tunnelPortListed = true) {
  RouteFacts facts = kPlain;
  facts.viaProxy = viaProxy;
  facts.upstreamPort = port;
  facts.tunnelPortListed = tunnelPortListed;
  return facts;
}

struct RouteCase {
  const char* name;
  const char* request;
  RouteFacts facts;
  Route route;
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class RouteTable : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteTable, DecidesOnce) {
  const RouteCase& c = GetParam();
  RequestHead head;
  if (c.facts.headParsed) {
    ASSERT_TRUE(ParseRequestHead(c.request, head)) << c.request;
  }
  EXPECT_EQ(RouteName(DecideRoute(head, c.facts)), std::string(RouteName(c.route)));
}

constexpr const char* kGet = "GET http://h/ HTTP/1.1\r\n\r\n";
constexpr const char* kConnect = "CONNECT h:443 HTTP/1.1\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, RouteTable,
    ::testing::Values(
        // The checks come in this order, each before anything is connected.
        RouteCase{"RefusedMachineFirst", kGet, With(kPlain, &RouteFacts::admitted, false), Route::kNoAccess},
        RouteCase{"RefusedMachineWithBadHead", "", RouteFacts{.linkUp = true}, Route::kNoAccess},
        RouteCase{"BadHead", "", RouteFacts{.admitted = true, .linkUp = true}, Route::kBadRequest},
        RouteCase{"HeadTooLarge", "", RouteFacts{.admitted = true, .headTooLarge = true, .linkUp = true},
                  Route::kHeadTooLarge},
        RouteCase{"RefusedMachineWithTooLargeHead", "", RouteFacts{.headTooLarge = true}, Route::kNoAccess},
        RouteCase{"BadHeadOnADownLink", "", RouteFacts{.admitted = true}, Route::kBadRequest},
        RouteCase{"LinkDown", kGet, With(kPlain, &RouteFacts::linkUp, false), Route::kLinkDown},
        // The gateway's own answers need no link: only what goes out waits for it.
        RouteCase{"SpecialOnADownLink", kGet,
                  With(With(kPlain, &RouteFacts::linkUp, false), &RouteFacts::special, true), Route::kSpecial},
        RouteCase{"ConnectToUnlistedPortOnADownLink", kConnect,
                  With(ToUpstream(false, 443, false), &RouteFacts::linkUp, false), Route::kTunnelRefused},
        RouteCase{"ListedConnectOnADownLink", kConnect, With(ToUpstream(false, 443), &RouteFacts::linkUp, false),
                  Route::kLinkDown},
        RouteCase{"Special", kGet, With(kPlain, &RouteFacts::special, true), Route::kSpecial},
        RouteCase{"SpecialBeforeTheUpstream", kGet, With(ToUpstream(true, 3128), &RouteFacts::special, true),
                  Route::kSpecial},
        RouteCase{"ConnectToUnlistedPort", kConnect, ToUpstream(false, 443, false), Route::kTunnelRefused},
        RouteCase{"ConnectToUnlistedPortViaProxy", kConnect, ToUpstream(true, 3128, false), Route::kTunnelRefused},
        // A direct CONNECT (to a listed port) tunnels whatever its port.
        RouteCase{"Connect443", kConnect, ToUpstream(false, 443), Route::kTunnel},
        RouteCase{"Connect8443", "CONNECT h:8443 HTTP/1.1\r\n\r\n", ToUpstream(false, 8443), Route::kTunnel},
        RouteCase{"Connect21", "CONNECT h:21 HTTP/1.1\r\n\r\n", ToUpstream(false, 21), Route::kTunnel},
        // Through the upstream proxy, the proxy's answer opens the tunnel.
        RouteCase{"ConnectViaProxy", kConnect, ToUpstream(true, 3128), Route::kProxyTunnel},
        RouteCase{"ConnectViaProxyOn443", kConnect, ToUpstream(true, 443), Route::kProxyTunnel},
        // Otherwise the chosen upstream's port decides.
        RouteCase{"HttpsUrl", "GET https://h/ HTTP/1.1\r\n\r\n", ToUpstream(false, 443), Route::kTunnel},
        RouteCase{"FtpUrl", "GET ftp://h/pub/ HTTP/1.1\r\n\r\n", ToUpstream(false, 21), Route::kFtp},
        RouteCase{"HttpUrlOnPort21", "GET http://h:21/pub/ HTTP/1.1\r\n\r\n", ToUpstream(false, 21), Route::kFtp},
        // An ftp: URL on another port is still FTP, not HTTP sent to an FTP server.
        RouteCase{"FtpUrlOnOtherPort", "GET ftp://h:2121/pub/ HTTP/1.1\r\n\r\n", ToUpstream(false, 2121), Route::kFtp},
        RouteCase{"FtpUrlOn443", "GET FTP://h:443/ HTTP/1.1\r\n\r\n", ToUpstream(false, 443), Route::kFtp},
        RouteCase{"FtpUrlOnOtherPortViaProxy", "GET ftp://h:2121/ HTTP/1.1\r\n\r\n", ToUpstream(true, 3128),
                  Route::kForward},
        RouteCase{"HttpUrl", kGet, ToUpstream(false, 80), Route::kForward},
        RouteCase{"HttpUrlViaProxy", kGet, ToUpstream(true, 3128), Route::kForward},
        RouteCase{"FtpUrlViaProxy", "GET ftp://h/pub/ HTTP/1.1\r\n\r\n", ToUpstream(true, 3128), Route::kForward},
        RouteCase{"PostWithBody", "POST http://h/ HTTP/1.1\r\nContent-Length: 3\r\n\r\n", ToUpstream(false, 80),
                  Route::kForward},
        RouteCase{"UnlistedPortIsNoMatterForAGet", kGet, ToUpstream(false, 80, false), Route::kForward}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
