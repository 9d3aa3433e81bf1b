// Opening the upstream for a request, straight to the origin server or through the upstream
// proxy; the rewrite of the request for an origin server; the relay of the answer; the tunnels.
#include <algorithm>

#include "common/Text.h"
#include "net/BlockRelay.h"
#include "platform/asyncsocket/HostAddresses.h"
#include "platform/asyncsocket/Thread.h"
#include "platform/diagnostics/DiagnosticLog.h"
#include "resources/StringIds.h"
#include "service/gateway/GatewayServer.h"
#include "service/gateway/RegistryGuard.h"
#include "service/wwwsocket/MessageBody.h"
#include "service/wwwsocket/WWWSocket.h"
#include "settings/SettingsTable.h"

namespace {

constexpr std::uint16_t kFtpPort = 21;  // the FTP gateway connects there itself
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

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

bool WWWSocket::IsTunnelPort(std::uint16_t port) { return IsTunnelPort(port, Read(kTunnelPorts)); }

bool WWWSocket::IsTunnelPort(std::uint16_t port, std::string_view listed) {
  if (port == 0) return false;
  for (const std::string_view entry : SplitList(listed)) {
    if (entry.find_first_not_of("0123456789") == std::string_view::npos && DecimalAt(entry) == port) return true;
  }
  return false;
}

Step WWWSocket::OpenUpstream(Route route) {
  // The gateway cannot see where the proxy connects: the destination is checked here on the
  // name resolved by this computer, before anything goes to the proxy.
  if (viaProxy_ && !server_->IsPermittedTarget(Settings(), head_.host, EffectivePort(head_), false))
    return Step::kError;
  if (route == Route::kFtp) {
    // The FTP gateway connects by itself, to the address the check resolved.
    SocketAddress ftpServer;
    if (!server_->IsPermittedTarget(Settings(), upstreamHost_, kFtpPort, true, &ftpServer)) return Step::kError;
    ftpAddress_ = FormatHostAddress(ftpServer);
    return Step::kOk;
  }
  if (route == Route::kForward) {
    // The proxy gets the request as the browser sent it, but asked to close after its answer.
    forwardedHead_ = viaProxy_ ? HeadForProxy(head_) : HeadForOrigin(head_);
  } else if (route == Route::kProxyTunnel) {
    forwardedHead_ = HeadAsSent(head_);  // a CONNECT goes exactly as sent
  }
  upstream_ = std::make_unique<CSTSocket>(server_, false);
  return server_->ConnectOut(Settings(), *upstream_, upstreamHost_, true, upstreamPort_, head_.schemePort)
             ? Step::kOk
             : Step::kError;
}

Step WWWSocket::ConnectUpstream(Route route) {
  if (OpenUpstream(route) == Step::kOk) return Step::kOk;
  // A destination the gateway refuses (itself, this machine's loopback) gets a page of its own;
  // an FTP server whose name does not resolve is a failed FTP site.
  const int error = WSAGetLastError();
  SendResourcePage(error == WSAEACCES     ? ServiceString::kForbiddenTargetPage
                   : route == Route::kFtp ? ServiceString::kFtpFailedPage
                                          : ServiceString::kUpstreamFailedPage);
  return Step::kError;
}

Step WWWSocket::ForwardRequest() {
  bodyState_ = BodyState::kForwarded;
  CSTSocket& upstream = *upstream_;
  // Whenever the server stops reading, its answer may still tell why.
  if (!SendBytes(upstream, forwardedHead_, true)) return Step::kDeclined;
  MessageBody body(head_.framing, head_.contentLength);
  if (body.Done()) return Step::kOk;
  if (head_.expectContinue && SendText(kContinue)) {
    // The body may come at once: the browser need not wait for the server's own interim answer.
    bodyState_ = BodyState::kContinued;
  }
  // What came with the head, then chunk by chunk as the browser sends it: the body is never held
  // whole. A stalled browser is closed by the watchdog like a stalled server.
  std::string_view pending = BytesAfterHead();
  if (head_.framing == BodyFraming::kLength) {
    // A body of known length needs no byte looked at: it moves in large blocks.
    const std::size_t taken = body.Take(pending);
    if (taken > 0 && !SendBytes(upstream, pending.substr(0, taken), true)) return Step::kDeclined;
    BlockRelay relay;
    for (std::int64_t left = head_.contentLength - static_cast<std::int64_t>(taken); left > 0; left -= relay.Length()) {
      if (!relay.Receive(*this, true, left)) return Step::kError;
      if (!relay.SendTo(upstream, true)) return Step::kDeclined;
    }
    return Step::kOk;
  }
  for (;;) {
    const std::size_t taken = body.Take(pending);
    if (taken > 0 && !SendBytes(upstream, pending.substr(0, taken), true)) return Step::kDeclined;
    if (body.Failed()) {
      DiagnosticLog("request body from %s is no valid chunked coding", AddressText().c_str());
      return Step::kError;
    }
    if (body.Done()) return Step::kOk;  // bytes after the body's end are never forwarded
    if (!ReceiveBytes(true)) return Step::kError;
    pending = std::string_view(Buffer(), static_cast<std::size_t>(ReceivedLength()));
  }
}

Step WWWSocket::ReadAnswerHead(AnswerHead& answer, std::string& rest) {
  const bool toHead = head_.method == "HEAD";
  std::string received;
  for (;;) {
    const std::size_t end = FindHeadEnd(received);
    if (end != std::string::npos) {
      if (end > kMaxAnswerHeadBytes || !ParseAnswerHead(std::string_view(received).substr(0, end), toHead, answer))
        return Step::kError;
      if (!IsInterim(answer)) {
        rest = received.substr(end);
        return Step::kOk;
      }
      // An interim answer goes on to an HTTP/1.1 browser, unless it is the 100 Continue the
      // gateway has already given; the final answer follows it.
      const bool duplicate = answer.status == 100 && bodyState_ == BodyState::kContinued;
      if (!duplicate && head_.version == "HTTP/1.1") SendText(std::string_view(received).substr(0, end));
      received.erase(0, end);
      continue;
    }
    if (received.size() > kMaxAnswerHeadBytes || !upstream_->ReceiveBytes(true)) return Step::kError;
    server_->StampActivity();
    received.append(upstream_->Buffer(), static_cast<std::size_t>(upstream_->ReceivedLength()));
  }
}

Step WWWSocket::ForwardAndRelay() {
  if (ForwardRequest() == Step::kError) return Step::kError;
  AnswerHead answer;
  std::string rest;
  if (ReadAnswerHead(answer, rest) != Step::kOk) {
    DiagnosticLog("no usable answer head from %s for %s: cut short, malformed or larger than %zu bytes",
                  upstream_->AddressText().c_str(), AddressText().c_str(), kMaxAnswerHeadBytes);
    // Nothing of the answer has reached the browser yet.
    SendResourcePage(ServiceString::kUpstreamFailedPage);
    return Step::kError;
  }
  if (IsProtocolSwitch(answer)) {
    // The Upgrade was not passed on; a server that switches anyway speaks what the browser did
    // not ask this connection for.
    DiagnosticLog("%s switched protocols unasked for %s: answered with 502", upstream_->AddressText().c_str(),
                  AddressText().c_str());
    SendResourcePage(ServiceString::kUpstreamFailedPage);
    return Step::kError;
  }
  const Step relayed = RelayAnswerBody(answer, HeadForBrowser(answer, KnowsTransferCodings(head_.version)), rest);
  if (relayed == Step::kError) {
    // A reset, so that a cut answer never looks complete.
    DiagnosticLog("answer from %s cut short or badly framed: resetting %s", upstream_->AddressText().c_str(),
                  AddressText().c_str());
    Abort();
  }
  return relayed;
}

Step WWWSocket::RelayAnswerBody(const AnswerHead& answer, std::string head, std::string_view pending) {
  MessageBody body(answer.framing, answer.contentLength);
  if (answer.framing == BodyFraming::kLength || answer.framing == BodyFraming::kClose) {
    // Only chunked coding needs every byte looked at: a body of known length or one that ends at
    // the server's close moves in large blocks. The body bytes that came with the head leave with
    // it, so a small answer reaches the browser in one send.
    const std::size_t taken = body.Take(pending);
    head.append(pending.substr(0, taken));
    if (!SendText(head)) return Step::kDeclined;
    if (body.Done()) return Step::kOk;
    return RelayPlainBody(answer.framing, answer.contentLength - static_cast<std::int64_t>(taken));
  }
  if (!SendText(head)) return Step::kDeclined;
  // A browser that knows no transfer codings gets the chunks' data alone, as it streams; the
  // close ends it.
  const bool dechunk = !KnowsTransferCodings(head_.version);
  std::string content;
  for (;;) {
    std::string_view out;
    if (dechunk) {
      content.clear();
      body.TakeContent(pending, content);
      out = content;
    } else {
      out = pending.substr(0, body.Take(pending));
    }
    if (!out.empty() && !SendText(out)) return Step::kDeclined;
    if (body.Done()) return Step::kOk;  // both sides close here, whatever the server does with its own
    // A chunked answer ends at its last chunk only.
    if (body.Failed() || !upstream_->ReceiveBytes(true)) return Step::kError;
    server_->StampActivity();
    pending = std::string_view(upstream_->Buffer(), static_cast<std::size_t>(upstream_->ReceivedLength()));
  }
}

Step WWWSocket::RelayPlainBody(BodyFraming framing, std::int64_t left) {
  BlockRelay relay;
  for (;;) {
    if (framing == BodyFraming::kLength && left <= 0) return Step::kOk;
    const long long limit = framing == BodyFraming::kLength ? left : BlockRelay::kPipeBlock;
    // A clean close ends a close-delimited answer; anything else was cut short.
    if (!relay.Receive(*upstream_, true, limit)) {
      return framing == BodyFraming::kClose && relay.Closed() ? Step::kOk : Step::kError;
    }
    server_->StampActivity();
    if (!relay.SendTo(*this)) return Step::kDeclined;  // the browser went: nothing left to tell it
    left -= relay.Length();
  }
}

Step WWWSocket::RunProxyTunnel() {
  // The proxy answers the CONNECT itself; its answer is the tunnel's first bytes.
  bodyState_ = BodyState::kForwarded;
  if (!SendBytes(*upstream_, forwardedHead_, true)) return Step::kDeclined;
  return RunTunnel(false);
}

Step WWWSocket::RunTunnel(bool acknowledge) {
  bodyState_ = BodyState::kForwarded;
  CSTSocket& upstream = *upstream_;
  // Interactive traffic such as TLS handshakes must not wait for Nagle's algorithm.
  const int noDelay = 1;
  SetSockOpt(TCP_NODELAY, &noDelay, sizeof noDelay, IPPROTO_TCP);
  upstream.SetSockOpt(TCP_NODELAY, &noDelay, sizeof noDelay, IPPROTO_TCP);

  if (acknowledge) SendText("HTTP/1.0 200 OK\r\n\r\n");
  // Bytes the browser sent right behind its CONNECT belong to the tunnel.
  if (const std::string_view early = BytesAfterHead(); !early.empty() && IsConnect(head_)) {
    if (!SendPieces(upstream, early, false)) {
      upstream.Close();
      return Step::kDeclined;
    }
  }

  JoinableThread relay;
  if (!relay.Start([this, &upstream] { RelayToBrowser(upstream); })) return Step::kError;

  // Browser to server, on this thread, in a blocking receive: the relay thread's Close of this
  // socket wakes it when the other half ends first.
  BlockRelay toServer(BlockRelay::kTunnelBlock);
  while (toServer.Receive(*this, false) && toServer.SendTo(upstream)) {
  }
  // Whichever half ended, the other is brought to an end: closing the upstream wakes the relay
  // thread's receive, and the browser connection ends with this request anyway.
  upstream.Close();
  relay.Join();
  return Step::kOk;
}

void WWWSocket::RelayToBrowser(CSTSocket& upstream) {
  AttachToThread(&upstream, true);
  AttachToThread(this, false);
  BlockRelay toBrowser(BlockRelay::kTunnelBlock);
  while (toBrowser.Receive(upstream, false)) {
    server_->StampActivity();
    if (!toBrowser.SendTo(*this)) break;
  }
  // Wakes the browser half, blocked in its receive; the connection ends with the tunnel.
  Close();
}
