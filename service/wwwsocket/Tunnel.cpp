// The tunnel routes: the bytes of both directions relayed until either side ends, both on the
// connection's own thread.
#include "service/wwwsocket/Tunnel.h"

#include <chrono>
#include <string_view>

#include "net/BlockRelay.h"
#include "service/gateway/GatewayServer.h"
#include "service/wwwsocket/QuickPeers.h"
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

Outcome Tunnel::Serve(Route route) {
  const bool viaProxy = route == Route::kProxyTunnel;
  if (viaProxy) {
    RunThroughProxy();
  } else {
    Run();
  }
  // The proxy's own answer to the CONNECT is relayed as the tunnel's first bytes, unread.
  return ServerAnswer(Result::kTunnel, viaProxy ? 0 : 200, {}, viaProxy, browser_.UpstreamHost());
}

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

  // Both directions on this thread, in one wait on both sockets. Each moves one block at a time
  // and receives the next only once the last is sent, so a side that does not read holds back
  // only what is meant for it. The sockets do not wait inside a receive or a send meanwhile: the
  // wait is where a Close from another thread (the end of the gateway) wakes the tunnel.
  DWORD nonBlocking = 1;
  if (!browser_.IOCtl(FIONBIO, &nonBlocking) || !upstream.IOCtl(FIONBIO, &nonBlocking)) {
    upstream.Close();
    return Step::kError;
  }
  BlockRelay toServer(BlockRelay::kTunnelBlock);
  BlockRelay toBrowser(BlockRelay::kTunnelBlock);
  QuickPeers quick;
  for (;;) {
    CAsyncSocket::Wait waits[2];
    waits[0] = {.socket = &browser_, .read = toServer.Pending() == 0, .write = toBrowser.Pending() > 0};
    waits[1] = {.socket = &upstream, .read = toBrowser.Pending() == 0, .write = toServer.Pending() > 0};
    const auto look = quick.Look(toServer.Pending() > 0 || toBrowser.Pending() > 0);
    const auto start = std::chrono::steady_clock::now();
    if (CAsyncSocket::WaitAny(waits, 2, CAsyncSocket::kWaitForever, static_cast<unsigned>(look.count())) <= 0) break;
    quick.Found(waits[0].readable, waits[1].readable,
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start));
    if (!Move(toServer, browser_, waits[0].readable, upstream, waits[1].writable)) break;
    if (waits[1].readable) server_->StampActivity();
    if (!Move(toBrowser, upstream, waits[1].readable, browser_, waits[0].writable)) break;
    // A side that was reset is told by the wait alone while nothing is read from it.
    if (waits[0].hungUp || waits[1].hungUp) break;
  }
  // Whichever side ended, the tunnel ends; what one side sent before it still goes to the other,
  // within the watchdog's time for a stalled send.
  nonBlocking = 0;
  browser_.IOCtl(FIONBIO, &nonBlocking);
  upstream.IOCtl(FIONBIO, &nonBlocking);
  toBrowser.SendTo(browser_, true);
  toServer.SendTo(upstream, true);
  upstream.Close();
  return Step::kOk;
}

bool Tunnel::Move(BlockRelay& relay, CSTSocket& from, bool readable, CSTSocket& to, bool writable) {
  if (relay.Pending() > 0) return !writable || relay.SendSome(to);
  if (!readable) return true;
  if (!relay.Receive(from, false)) return !relay.Closed() && WSAGetLastError() == WSAEWOULDBLOCK;
  // Most often the other side has room at once.
  return relay.SendSome(to);
}
