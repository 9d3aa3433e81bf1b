#include "service/wwwsocket/RequestRoute.h"

#include "common/Text.h"

namespace {

constexpr std::uint16_t kTunnelPort = 443;
constexpr std::uint16_t kFtpPort = 21;

}  // namespace

Route DecideRoute(const RequestHead& head, const RouteFacts& facts) {
  if (facts.statusHost) return Route::kStatus;
  if (!facts.admitted) return Route::kNoAccess;
  if (facts.headTooLarge) return Route::kHeadTooLarge;
  if (!facts.headParsed) return Route::kBadRequest;
  // The gateway's own answers need no link: only what goes out waits for it.
  if (facts.special) return Route::kSpecial;
  if (IsConnect(head) && !facts.tunnelPortListed) return Route::kTunnelRefused;
  if (!facts.linkUp) return Route::kLinkDown;
  if (IsConnect(head)) {
    // A direct CONNECT tunnels whatever its (listed) port; the proxy answers one itself.
    return facts.viaProxy ? Route::kProxyTunnel : Route::kTunnel;
  }
  // An ftp: URL is the FTP gateway's on whatever port it names: sent as HTTP, an FTP server
  // would only greet it.
  if (!facts.viaProxy && EqualsIgnoringCase(head.scheme, "ftp:")) return Route::kFtp;
  if (facts.upstreamPort == kTunnelPort) return Route::kTunnel;
  if (facts.upstreamPort == kFtpPort) return Route::kFtp;
  return Route::kForward;
}

const char* RouteName(Route route) {
  switch (route) {
    case Route::kStatus: return "status";
    case Route::kNoAccess: return "no access";
    case Route::kHeadTooLarge: return "head too large";
    case Route::kBadRequest: return "bad request";
    case Route::kLinkDown: return "link down";
    case Route::kSpecial: return "special";
    case Route::kTunnelRefused: return "tunnel refused";
    case Route::kForward: return "forward";
    case Route::kTunnel: return "tunnel";
    case Route::kProxyTunnel: return "proxy tunnel";
    case Route::kFtp: return "ftp";
  }
  return "?";
}
