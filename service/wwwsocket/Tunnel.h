// The tunnel routes: bytes relayed both ways between the browser and the upstream until either
// side ends, behind the gateway's own "200 OK", or behind the upstream proxy's answer to the
// CONNECT passed on to it.
#pragma once

#include "service/wwwsocket/RequestRoute.h"

class CSTSocket;
class GatewayServer;
class WWWSocket;

class Tunnel {
 public:
  // The browser connection, its upstream already opened for the tunnel route.
  explicit Tunnel(WWWSocket& browser);

  // A direct tunnel (Route::kTunnel) or one through the upstream proxy (Route::kProxyTunnel).
  Step Serve(Route route);
  // Relays both ways until either side ends; what the browser sent after its head goes first.
  // `acknowledge` sends the gateway's own "HTTP/1.0 200 OK" first; a CONNECT through the
  // upstream proxy gets the proxy's answer instead.
  Step Run(bool acknowledge = true);

 private:
  // A CONNECT through the upstream proxy: the CONNECT goes on, then the tunnel.
  Step RunThroughProxy();
  // The relay thread's half of a tunnel: upstream to browser.
  void RelayToBrowser();

  WWWSocket& browser_;
  CSTSocket& upstream_;
  GatewayServer* server_;
};
