// The tunnel routes: the bytes of both directions relayed until either side ends, the browser's
// half on the connection's thread and the server's on a relay thread of its own.
#include "service/wwwsocket/Tunnel.h"

#include <string_view>

#include "net/BlockRelay.h"
#include "platform/asyncsocket/Thread.h"
#include "service/gateway/GatewayServer.h"
#include "service/wwwsocket/WWWSocket.h"

namespace {

bool SendBytes(CSTSocket& to, std::string_view bytes, bool watched) {
  return to.SendAll(bytes.data(), static_cast<int>(bytes.size()), watched);
}

// Sends large texts in pieces that fit the send's int length.
bool SendPieces(CSTSocket& to, std::string_view bytes, bool watched) {
  constexpr std::size_t kPiece = 1 << 20;
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    if (!SendBytes(to, bytes.substr(at, kPiece), watched)) return false;
  }
  return true;
}

}  // namespace

Tunnel::Tunnel(WWWSocket& browser) : browser_(browser), upstream_(*browser.Upstream()), server_(browser.Server()) {}

Step Tunnel::Serve(Route route) { return route == Route::kProxyTunnel ? RunThroughProxy() : Run(); }

Step Tunnel::RunThroughProxy() {
  // The proxy answers the CONNECT itself; its answer is the tunnel's first bytes.
  browser_.NoteBodyForwarded();
  if (!SendBytes(upstream_, browser_.ForwardedHead(), true)) return Step::kDeclined;
  return Run(false);
}

Step Tunnel::Run(bool acknowledge) {
  browser_.NoteBodyForwarded();
  CSTSocket& upstream = upstream_;
  // Interactive traffic such as TLS handshakes must not wait for Nagle's algorithm.
  const int noDelay = 1;
  browser_.SetSockOpt(TCP_NODELAY, &noDelay, sizeof noDelay, IPPROTO_TCP);
  upstream.SetSockOpt(TCP_NODELAY, &noDelay, sizeof noDelay, IPPROTO_TCP);

  if (acknowledge) browser_.SendText("HTTP/1.0 200 OK\r\n\r\n");
  // Bytes the browser sent right behind its CONNECT belong to the tunnel.
  if (const std::string_view early = browser_.BytesAfterHead(); !early.empty() && IsConnect(browser_.Head())) {
    if (!SendPieces(upstream, early, false)) {
      upstream.Close();
      return Step::kDeclined;
    }
  }

  JoinableThread relay;
  if (!relay.Start([this] { RelayToBrowser(); })) return Step::kError;

  // Browser to server, on this thread, in a blocking receive: the relay thread's Close of this
  // socket wakes it when the other half ends first.
  BlockRelay toServer(BlockRelay::kTunnelBlock);
  while (toServer.Receive(browser_, false) && toServer.SendTo(upstream)) {
  }
  // Whichever half ended, the other is brought to an end: closing the upstream wakes the relay
  // thread's receive, and the browser connection ends with this request anyway.
  upstream.Close();
  relay.Join();
  return Step::kOk;
}

void Tunnel::RelayToBrowser() {
  CSTSocket::AttachToThread(&upstream_, true);
  CSTSocket::AttachToThread(&browser_, false);
  BlockRelay toBrowser(BlockRelay::kTunnelBlock);
  while (toBrowser.Receive(upstream_, false)) {
    server_->StampActivity();
    if (!toBrowser.SendTo(browser_)) break;
  }
  // Wakes the browser half, blocked in its receive; the connection ends with the tunnel.
  browser_.Close();
}
