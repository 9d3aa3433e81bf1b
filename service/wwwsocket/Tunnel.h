// The tunnel routes: bytes relayed both ways between the browser and the upstream until either
// side ends, behind the gateway's own "200 OK", or behind the upstream proxy's answer to the
// CONNECT passed on to it; one thread, the connection's, for both directions.
#pragma once

#include "service/wwwsocket/Outcome.h"
#include "service/wwwsocket/RequestRoute.h"

class BlockRelay;
class CSTSocket;
class GatewayServer;
class WWWSocket;

class Tunnel {
 public:
  // The browser connection, its upstream already opened for the tunnel route.
  explicit Tunnel(WWWSocket& browser);

  // A direct tunnel (Route::kTunnel) or one through the upstream proxy (Route::kProxyTunnel).
  Outcome Serve(Route route);
  // Relays both ways until either side ends; what the browser sent after its head goes first.
  // `acknowledge` sends the gateway's own "HTTP/1.0 200 OK" first; a CONNECT through the
  // upstream proxy gets the proxy's answer instead.
  Step Run(bool acknowledge = true);

 private:
  // A CONNECT through the upstream proxy: the CONNECT goes on, then the tunnel.
  Step RunThroughProxy();
  // One direction's turn after the wait: sends what it holds once `to` has room, or receives the
  // next block once `from` has one (and sends what it can of it). False once the direction has
  // ended: its side closed, or a receive or send failed.
  static bool Move(BlockRelay& relay, CSTSocket& from, bool readable, CSTSocket& to, bool writable);

  WWWSocket& browser_;
  CSTSocket& upstream_;
  GatewayServer* server_;
};
