// Where a browser's request goes, decided once, before anything is sent or connected: from its
// parsed head, the gateway's admission answer, the link's state and the upstream choice. The
// browser connection then serves the request by a switch on the route.
#pragma once

#include <cstdint>

#include "service/wwwsocket/RequestHead.h"

enum class Route {
  kStatus,         // the gateway's status page or metrics (Status\host): permitted peers only
  kNoAccess,       // the machine may not browse now: the no-access page
  kHeadTooLarge,   // the head outgrew Host\maxHeaderBytes: 431
  kBadRequest,     // the head did not parse: 400
  kLinkDown,       // the request goes out and the Internet link is down: 503
  kSpecial,        // a host of the special-request table: the operator's page, account filled in
  kTunnelRefused,  // a CONNECT to a port Connection\tunnelPorts does not list: 403, nothing connected
  kForward,        // to the origin server or the upstream proxy; its answer is relayed back
  kTunnel,         // bytes relayed both ways behind the gateway's own "200 OK"
  kProxyTunnel,    // a CONNECT passed to the upstream proxy, whose answer opens the tunnel
  kFtp,            // the FTP gateway answers; nothing is connected by the gateway itself
};

// What the route depends on besides the head. Only `admitted`, `headTooLarge` and `headParsed`
// matter once the machine is refused or the head is unusable; the connection then asks nothing
// else.
struct RouteFacts {
  bool statusHost = false;         // the head parsed and names Status\host, or the gateway's own port
  bool admitted = false;           // the admission answer for the browser's machine
  bool headTooLarge = false;       // the head outgrew its limit before its end (431)
  bool headParsed = false;         // the head parsed (a malformed one gets 400)
  bool linkUp = false;             // the Internet link is up
  bool special = false;            // the special-request table names the request's host
  bool tunnelPortListed = false;   // Connection\tunnelPorts lists the port a CONNECT names
  bool viaProxy = false;           // the upstream choice is the upstream proxy
  std::uint16_t upstreamPort = 0;  // the chosen upstream's port (the proxy's when via the proxy)
};

// The checks in the order a browser sees them: the status host (whose page tells who may see it,
// whatever the machine's browsing time), admission, a head within its limit, a parsable head, a
// special host, the tunnel ports; then, for what goes out, the link; then the upstream: a
// CONNECT tunnels (through the proxy when the proxy was chosen), an ftp: URL going direct goes to
// the FTP gateway whatever its port, port 443 tunnels, port 21 goes to the FTP gateway, the rest
// is forwarded. Only kLinkDown depends on the link, so a caller that finds it may bring the link
// up and decide again.
Route DecideRoute(const RequestHead& head, const RouteFacts& facts);

// The routes that go out (forward, the tunnels, FTP): they need the upstream opened, and their
// handlers' answers come from the server. The gateway answers the others alone.
constexpr bool GoesOut(Route route) {
  return route == Route::kForward || route == Route::kTunnel || route == Route::kProxyTunnel || route == Route::kFtp;
}

// "forward", "tunnel", ...: for diagnostics and test names.
const char* RouteName(Route route);

// The outcome of one step of serving a request, one vocabulary for every step.
enum class Step {
  kOk,        // done: the request goes on
  kDeclined,  // the far side stopped taking part (the server stopped reading, the browser went):
              // nothing more goes that way, but the request may still end as it should
  kError,     // failed: the request ends here
};
