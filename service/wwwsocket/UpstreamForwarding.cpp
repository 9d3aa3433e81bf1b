// Opening the upstream for a request, straight to the origin server or through the upstream
// proxy; the rewrite of the request for an origin server; the relay of the answer; the tunnels.
#include <algorithm>

#include "common/Text.h"
#include "net/BlockRelay.h"
#include "platform/asyncsocket/Thread.h"
#include "platform/diagnostics/DiagnosticLog.h"
#include "resources/StringIds.h"
#include "service/gateway/GatewayServer.h"
#include "service/wwwsocket/MessageBody.h"
#include "service/wwwsocket/WWWSocket.h"
#include "settings/SettingsTable.h"

namespace {

constexpr std::uint16_t kFtpPort = 21;  // the FTP gateway connects there itself
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Sends large texts in pieces that fit the send's int length.
bool SendPieces(WWWSocket& to, std::string_view bytes, bool watched) {
  constexpr std::size_t kPiece = 1 << 20;
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, bytes.size() - at);
    if (!to.SendAll(bytes.data() + at, static_cast<int>(n), watched)) return false;
  }
  return true;
}

}  // namespace

bool WWWSocket::IsTunnelPort(std::uint16_t port) {
  if (port == 0) return false;
  const std::string listed = Read(kTunnelPorts);
  for (const std::string_view entry : SplitList(listed)) {
    if (entry.find_first_not_of("0123456789") == std::string_view::npos && DecimalAt(entry) == port) return true;
  }
  return false;
}

bool WWWSocket::OpenUpstream(bool& tunnel, bool& ftp, std::string& host, bool blocking) {
  std::unique_ptr<CSTSocket> created = NewSocket(false);
  upstream_.reset(static_cast<WWWSocket*>(created.release()));  // the factory makes WWWSockets
  upstream_->peer_ = this;
  peer_ = upstream_.get();

  std::string target = head_.host;
  std::uint16_t explicitPort = head_.explicitPort;
  const std::uint16_t schemePort = head_.schemePort;
  const std::string requested = target;
  const std::uint16_t requestedPort = explicitPort != 0 ? explicitPort : schemePort;

  viaProxy_ = server_->ChooseUpstream(target, explicitPort);
  // The proxy resolves the names it is given; what the request names plainly is checked here.
  if (viaProxy_ && !server_->IsPermittedTarget(requested, requestedPort, false)) return false;
  if (viaProxy_) {
    // The proxy gets the request as the browser sent it, but asked to close after its answer;
    // a CONNECT goes exactly as sent.
    forwardedHead_ = IsConnect(head_) ? HeadAsSent(head_) : HeadForProxy(head_);
  } else {
    forwardedHead_ = HeadForOrigin(head_);
  }

  const UpstreamRoute route = RouteOf(head_, viaProxy_, explicitPort != 0 ? explicitPort : schemePort);
  tunnel = route.tunnel;
  ftp = route.ftp;

  // The FTP gateway connects by itself (and resolves the name itself), after the same check.
  bool opened = ftp ? server_->IsPermittedTarget(target, kFtpPort, false)
                    : server_->ConnectOut(*upstream_, target, blocking, explicitPort, schemePort);
  if (opened) host = target;
  return opened;
}

bool WWWSocket::ForwardRequest() {
  bodyTaken_ = true;
  if (!SendToPeer(forwardedHead_.data(), static_cast<int>(forwardedHead_.size()), true)) return true;
  MessageBody body(head_.framing, head_.contentLength);
  if (body.Done()) return true;
  if (head_.expectContinue) {
    // The body may come at once: the browser need not wait for the server's own interim answer.
    sentContinue_ = SendText(kContinue);
  }
  // What came with the head, then chunk by chunk as the browser sends it: the body is never held
  // whole. A stalled browser is closed by the watchdog like a stalled server.
  std::string_view pending = BytesAfterHead();
  if (head_.framing == BodyFraming::kLength) {
    // A body of known length needs no byte looked at: it moves in large blocks.
    const std::size_t taken = body.Take(pending);
    if (taken > 0 && !SendToPeer(pending.data(), static_cast<int>(taken), true)) return true;
    BlockRelay relay;
    for (std::int64_t left = head_.contentLength - static_cast<std::int64_t>(taken); left > 0; left -= relay.Length()) {
      if (!relay.Receive(*this, true, left)) return false;
      if (!relay.SendTo(*upstream_, true)) return true;  // the server stopped reading; its answer may tell why
    }
    return true;
  }
  for (;;) {
    const std::size_t taken = body.Take(pending);
    if (taken > 0 && !SendToPeer(pending.data(), static_cast<int>(taken), true)) {
      return true;  // the server stopped reading; its answer may still tell why
    }
    if (body.Failed()) {
      DiagnosticLog("request body from %s is no valid chunked coding", AddressText().c_str());
      return false;
    }
    if (body.Done()) return true;  // bytes after the body's end are never forwarded
    int count = 0;
    if (!ReceiveChunk(count, true)) return false;
    pending = std::string_view(Buffer(), static_cast<std::size_t>(ReceivedLength()));
  }
}

void WWWSocket::AbortBrowser() { Abort(); }

bool WWWSocket::ReadAnswerHead(AnswerHead& answer, std::string& rest) {
  const bool toHead = head_.method == "HEAD";
  std::string received;
  for (;;) {
    const std::size_t end = FindHeadEnd(received);
    if (end != std::string::npos) {
      if (end > kMaxAnswerHeadBytes || !ParseAnswerHead(std::string_view(received).substr(0, end), toHead, answer))
        return false;
      if (!IsInterim(answer)) {
        rest = received.substr(end);
        return true;
      }
      // An interim answer goes on to an HTTP/1.1 browser, unless it is the 100 Continue the
      // gateway has already given; the final answer follows it.
      const bool duplicate = answer.status == 100 && sentContinue_;
      if (!duplicate && head_.version == "HTTP/1.1") SendText(std::string_view(received).substr(0, end));
      received.erase(0, end);
      continue;
    }
    if (received.size() > kMaxAnswerHeadBytes) return false;
    int count = 0;
    if (!upstream_->ReceiveChunk(count, true)) return false;
    server_->StampActivity();
    received.append(upstream_->Buffer(), static_cast<std::size_t>(upstream_->ReceivedLength()));
  }
}

void WWWSocket::RelayAnswer() {
  if (viaProxy_ && IsConnect(head_)) {
    // HTTPS through the upstream proxy: the proxy answers the CONNECT itself.
    bodyTaken_ = true;
    if (SendToPeer(forwardedHead_.data(), static_cast<int>(forwardedHead_.size()), true)) RunTunnel(false);
    return;
  }
  if (!ForwardRequest()) return;
  AnswerHead answer;
  std::string rest;
  if (!ReadAnswerHead(answer, rest)) {
    DiagnosticLog("no usable answer head from %s for %s: cut short, malformed or larger than %zu bytes",
                  upstream_->AddressText().c_str(), AddressText().c_str(), kMaxAnswerHeadBytes);
    // Nothing of the answer has reached the browser yet.
    SendResourcePage(ServiceString::kUpstreamFailedPage);
    return;
  }
  std::string head = HeadForBrowser(answer);
  MessageBody body(answer.framing, answer.contentLength);
  std::string_view pending = rest;
  if (answer.framing == BodyFraming::kLength || answer.framing == BodyFraming::kClose) {
    // Only chunked coding needs every byte looked at: a body of known length or one that ends at
    // the server's close moves in large blocks. The body bytes that came with the head leave with
    // it, so a small answer reaches the browser in one send.
    const std::size_t taken = body.Take(pending);
    head.append(pending.substr(0, taken));
    if (!SendText(head)) return;
    if (body.Done() || RelayPlainBody(answer.framing, answer.contentLength - static_cast<std::int64_t>(taken))) return;
  } else {
    if (!SendText(head)) return;
    for (;;) {
      const std::size_t taken = body.Take(pending);
      if (taken > 0 && !SendText(pending.substr(0, taken))) return;
      if (body.Done()) return;  // both sides close here, whatever the server does with its own
      if (body.Failed()) break;
      int count = 0;
      if (!upstream_->ReceiveChunk(count, true)) break;  // a chunked answer ends at its last chunk only
      server_->StampActivity();
      pending = std::string_view(upstream_->Buffer(), static_cast<std::size_t>(upstream_->ReceivedLength()));
    }
  }
  DiagnosticLog("answer from %s cut short or badly framed: resetting %s", upstream_->AddressText().c_str(),
                AddressText().c_str());
  AbortBrowser();
}

bool WWWSocket::RelayPlainBody(BodyFraming framing, std::int64_t left) {
  BlockRelay relay;
  for (;;) {
    if (framing == BodyFraming::kLength && left <= 0) return true;
    const long long limit = framing == BodyFraming::kLength ? left : BlockRelay::kPipeBlock;
    // A clean close ends a close-delimited answer; anything else was cut short.
    if (!relay.Receive(*upstream_, true, limit)) return framing == BodyFraming::kClose && relay.Closed();
    server_->StampActivity();
    if (!relay.SendTo(*this)) return true;  // the browser went: nothing left to tell it
    left -= relay.Length();
  }
}

bool WWWSocket::RunTunnel(bool acknowledge) {
  bodyTaken_ = true;
  WWWSocket* upstream = upstream_.get();
  // Interactive traffic such as TLS handshakes must not wait for Nagle's algorithm.
  const int noDelay = 1;
  SetSockOpt(TCP_NODELAY, &noDelay, sizeof noDelay, IPPROTO_TCP);
  upstream->SetSockOpt(TCP_NODELAY, &noDelay, sizeof noDelay, IPPROTO_TCP);

  if (acknowledge) SendText("HTTP/1.0 200 OK\r\n\r\n");
  // Bytes the browser sent right behind its CONNECT belong to the tunnel.
  if (const std::string_view early = BytesAfterHead(); !early.empty() && IsConnect(head_)) {
    if (!SendPieces(*upstream, early, false)) {
      upstream->Close();
      return true;
    }
  }

  JoinableThread relay;
  if (!relay.Start([upstream] { TunnelRelayThread(upstream); })) return false;

  // Browser to server, on this thread, in a blocking receive: the relay thread's Close of this
  // socket wakes it when the other half ends first.
  BlockRelay toServer(BlockRelay::kTunnelBlock);
  while (toServer.Receive(*this, false) && toServer.SendTo(*upstream)) {
  }
  // Whichever half ended, the other is brought to an end: closing the upstream wakes the relay
  // thread's receive, and the browser connection ends with this request anyway.
  upstream->Close();
  relay.Join();
  return true;
}

void WWWSocket::TunnelRelayThread(WWWSocket* upstream) {
  AttachToThread(upstream, true);
  AttachToThread(upstream->peer_, false);
  BlockRelay toBrowser(BlockRelay::kTunnelBlock);
  while (toBrowser.Receive(*upstream, false)) {
    upstream->server_->StampActivity();
    if (!toBrowser.SendTo(*upstream->peer_)) break;
  }
  // Wakes the browser half, blocked in its receive; the connection ends with the tunnel.
  upstream->peer_->Close();
}
