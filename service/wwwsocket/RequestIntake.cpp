// A browser connection from accept to close: the access pre-check and the link on demand at
// accept, then on the connection's own thread the one handler of its request: reading the
// head, deciding the route, serving it by that route, and the one close.
#include <algorithm>
#include <charconv>

#include "common/Text.h"
#include "common/Time.h"
#include "platform/asyncsocket/HostAddresses.h"
#include "platform/diagnostics/DiagnosticLog.h"
#include "platform/wintypes.h"
#include "resources/StringIds.h"
#include "service/gateway/GatewayServer.h"
#include "service/wwwsocket/FtpGateway.h"
#include "service/wwwsocket/MessageBody.h"
#include "service/wwwsocket/ResponsePages.h"
#include "service/wwwsocket/Tunnel.h"
#include "service/wwwsocket/UpstreamForwarding.h"
#include "service/wwwsocket/WWWSocket.h"
#include "settings/SettingsTable.h"

namespace {

// Why a connect to the next hop failed, as the counters name it.
std::string_view ConnectFailureReason(int socketError) {
  switch (socketError) {
    case WSAECONNREFUSED: return "connection refused";
    case WSAETIMEDOUT: return "connect timed out";
    case WSAHOST_NOT_FOUND: return "name not resolved";
    default: return "connect failed";
  }
}

}  // namespace

WWWSocket::WWWSocket(GatewayServer* server, bool perConnectionThread)
    : CSTSocket(server, perConnectionThread), server_(server) {}

WWWSocket::~WWWSocket() = default;

bool WWWSocket::ServeConnection() {
  settings_ = server_->CurrentSettings();
  startMs_ = Time::GetCurrentTimeMs();
  startTick_.store(GetTickCount(), std::memory_order_relaxed);
  const Step read = ReadRequest();
  // The head is done with either way; a connection the gateway closed for room meanwhile serves
  // nothing.
  if (EndReadingHead() && read == Step::kOk) {
    const Route route = ChooseRoute();
    Outcome outcome = ServeRoute(route);
    if (bodyState_ == BodyState::kUnread) DiscardBody();
    // This thread's record of its last request, written over: once the thread has served a few
    // requests, the record needs no allocation.
    thread_local AccessRecord record;
    FillRecord(route, std::move(outcome), record);
    server_->FinishRequest(record, Settings());
  }
  // It leaves the open connections and is closed (RemoveConnection does both, in that order): the
  // listener never counts it once the browser has seen its end.
  server_->RemoveConnection(this);
  // The upstream goes first; the worker thread then destroys this connection.
  upstream_.reset();
  return true;
}

Outcome WWWSocket::ServeRoute(Route route) {
  if (!GoesOut(route)) {
    if (route == Route::kBadRequest)
      DiagnosticLog("bad request from %s: %s", AddressText().c_str(), headError_.c_str());
    const Outcome answered = ResponsePages(*this).Serve(route, specialFile_);
    if (route == Route::kHeadTooLarge) DrainOversizedHead();
    return answered;
  }
  if (const TargetResult opened = OpenUpstream(route); opened != TargetResult::kOk) {
    // A destination the gateway refuses (itself, this machine's loopback) gets a page of its own;
    // an FTP server whose name does not resolve is a failed FTP site.
    // The connect's own error names a failure for the counters.
    const std::string_view reason = ConnectFailureReason(WSAGetLastError());
    ResponsePages pages(*this);
    if (opened == TargetResult::kForbidden)
      return Refused(Refusal::kForbiddenDestination, pages.SendResourcePage(ServiceString::kForbiddenTargetPage));
    return UpstreamFailed(reason, pages.SendResourcePage(route == Route::kFtp ? ServiceString::kFtpFailedPage
                                                                              : ServiceString::kUpstreamFailedPage));
  }
  switch (route) {
    case Route::kForward: return UpstreamForwarding(*this).Serve();
    case Route::kFtp: return FtpGateway(*this).ServeFtpRequest(upstreamHost_);
    default: return Tunnel(*this).Serve(route);
  }
}

const RequestSettings& WWWSocket::Settings() const {
  if (!settings_) {
    settings_ = server_ != nullptr ? server_->CurrentSettings()
                                   : std::make_shared<const RequestSettings>(RequestSettings::Read());
  }
  return *settings_;
}

unsigned WWWSocket::GetDefaultPort(bool /*outgoing*/, unsigned /*port*/) {
  return static_cast<unsigned>(Read(kWwwClientPort));
}

// Reads until the head's blank line has arrived, or until the head is known to be malformed
// (answered at once). A browser that closes, a failed receive or a head that takes longer than
// Host\requestSeconds ends the connection without an answer; a head larger than
// Host\maxHeaderBytes (counted to the byte, blank line included) is answered with 431. The body
// is read later, as it is forwarded.
Step WWWSocket::ReadRequest() {
  const std::int64_t limitMs = static_cast<std::int64_t>(Settings().requestSeconds) * 1000;
  const std::int64_t maxHeaderBytes = Settings().maxHeaderBytes;
  const DWORD start = GetTickCount();
  for (;;) {
    const std::int64_t left = limitMs - static_cast<std::int64_t>(GetTickCount() - start);
    // What has arrived is taken at once (a browser sends its head with its connect); the wait,
    // bounded by what is left of the time, comes only when nothing has.
    const int arrived = left <= 0 ? 0 : ReceiveArrivedBytes();
    if (arrived < 0) return Step::kError;
    if (arrived == 0) {
      const int ready = left <= 0 ? 0 : WaitReadable(static_cast<DWORD>(left));
      if (ready == 0)
        DiagnosticLog("request head from %s not complete within Host\\requestSeconds", AddressText().c_str());
      if (ready <= 0 || !ReceiveBytes(false)) return Step::kError;
    }
    const bool complete = IsHeadComplete();
    const std::size_t headBytes = complete ? head_.headBytes : request_.size() + 1;
    if (static_cast<std::int64_t>(headBytes) > maxHeaderBytes) {
      DiagnosticLog("request head from %s larger than Host\\maxHeaderBytes (%lld): 431", AddressText().c_str(),
                    static_cast<long long>(maxHeaderBytes));
      headState_ = HeadState::kTooLarge;
      return Step::kOk;
    }
    if (complete) return Step::kOk;
  }
}

Route WWWSocket::ChooseRoute() {
  RouteFacts facts;
  facts.admitted = server_->IsAllowed(AddressText(), Settings());
  facts.headTooLarge = headState_ == HeadState::kTooLarge;
  facts.headParsed = HeadParsed();
  facts.statusHost = facts.headParsed && (SameHostName(head_.host, Settings().statusHost) || AsksTheGateway());
  if (facts.admitted && facts.headParsed) {
    facts.linkUp = server_->IsLinkUp();
    ReadRequestFacts(facts);
  }
  Route route = DecideRoute(head_, facts);
  // Only a request that goes out brings the link up. It waits for the link on its own thread
  // (a dial under way is joined), at most as long as a stalled transfer may last.
  if (route == Route::kLinkDown && server_ != nullptr) {
    facts.linkUp = server_->ConnectOnDemand(static_cast<DWORD>(Settings().timeout) * 500u);
    route = DecideRoute(head_, facts);
  }
  return route;
}

// A request for the gateway's own port itself, as a scraper or a browser without proxy settings
// sends it: the target in origin form and the Host line naming the address and port the browser
// connected to. It gets the status page or the metrics, as the status host does.
bool WWWSocket::AsksTheGateway() const {
  if (head_.form != TargetForm::kOrigin || head_.host.empty()) return false;
  SocketAddress local;
  if (!GetSockName(local)) return false;
  const unsigned port = head_.explicitPort != 0 ? head_.explicitPort : 80u;
  return port == local.port && EqualsIgnoringCase(head_.host, FormatHostAddress(local));
}

void WWWSocket::ReadRequestFacts(RouteFacts& facts) {
  const std::string_view specialHost = SpecialRequestHost(head_);
  facts.special = SpecialRequestTable::Find(Settings().specials, specialHost, specialFile_);
  facts.tunnelPortListed = IsConnect(head_) && IsTunnelPort(head_.explicitPort, Settings().tunnelPorts);
  upstreamHost_ = head_.host;
  upstreamPort_ = head_.explicitPort;
  viaProxy_ = server_->ChooseUpstream(Settings(), upstreamHost_, upstreamPort_);
  facts.viaProxy = viaProxy_;
  facts.upstreamPort = upstreamPort_ != 0 ? upstreamPort_ : head_.schemePort;
  char port[8];
  const auto portEnd = std::to_chars(port, port + sizeof port, EffectivePort(head_)).ptr;
  std::lock_guard guard(targetLock_);
  target_.assign(head_.host).append(":").append(port, portEnd);
}

bool WWWSocket::IsTunnelPort(std::uint16_t port) { return IsTunnelPort(port, Read(kTunnelPorts)); }

bool WWWSocket::IsTunnelPort(std::uint16_t port, std::string_view listed) {
  if (port == 0) return false;
  for (const std::string_view entry : SplitList(listed)) {
    if (entry.find_first_not_of("0123456789") == std::string_view::npos && DecimalAt(entry) == port) return true;
  }
  return false;
}

TargetResult WWWSocket::OpenUpstream(Route route) {
  // The gateway cannot see where the proxy connects: the destination is checked here on the
  // name resolved by this computer, before anything goes to the proxy.
  if (viaProxy_) {
    const TargetResult checked =
        server_->IsPermittedTarget(Settings(), std::string(head_.host), EffectivePort(head_), false);
    if (checked != TargetResult::kOk) return checked;
  }
  if (route == Route::kFtp) {
    // The FTP gateway connects by itself, to the address the check resolved, on the port the
    // URL names (21 for an ftp: URL without one), or the upstream proxy's.
    SocketAddress ftpServer;
    ftpPort_ = viaProxy_ ? upstreamPort_ : EffectivePort(head_);
    const TargetResult checked = server_->IsPermittedTarget(Settings(), upstreamHost_, ftpPort_, true, &ftpServer);
    if (checked == TargetResult::kOk) ftpAddress_ = FormatHostAddress(ftpServer);
    return checked;
  }
  if (route == Route::kForward) {
    // The next hop gets the target rebuilt from what was checked, asked to close after its answer.
    forwardedHead_ = viaProxy_ ? HeadForProxy(head_, &arena_) : HeadForOrigin(head_, &arena_);
  } else if (route == Route::kProxyTunnel) {
    forwardedHead_ = HeadForProxyTunnel(head_, &arena_);
  }
  upstream_.reset(std::pmr::polymorphic_allocator<CSTSocket>(&arena_).new_object<CSTSocket>(server_, false));
  return server_->ConnectOut(Settings(), *upstream_, upstreamHost_, true, upstreamPort_, head_.schemePort);
}

// A page answered a request whose body is still coming: closing with unread bytes would reset
// the connection, and the browser could lose the page. A bounded part of the body is read and
// dropped first.
void WWWSocket::DiscardBody() {
  if (!HeadParsed() || IsConnect(head_)) return;
  MessageBody body(head_.framing, head_.contentLength);
  constexpr std::int64_t kMaxBytes = 1 << 20;
  constexpr DWORD kMaxMs = 2000;
  std::string_view pending = BytesAfterHead();
  std::int64_t read = 0;
  const DWORD start = GetTickCount();
  for (;;) {
    body.Take(pending);
    if (body.Done() || body.Failed() || read > kMaxBytes) return;
    const DWORD elapsed = GetTickCount() - start;
    if (elapsed >= kMaxMs || WaitReadable(kMaxMs - elapsed) <= 0) return;
    if (!ReceiveBytes(false)) return;
    read += ReceivedLength();
    pending = std::string_view(Buffer(), static_cast<std::size_t>(ReceivedLength()));
  }
}

// The rest of a head too large to take: a browser that is still sending it when the gateway
// closes would get a reset, and could lose the page. Up to its blank line (or the browser's
// close) is read and dropped, bounded in bytes and time.
void WWWSocket::DrainOversizedHead() {
  constexpr std::int64_t kMaxBytes = 1 << 20;
  constexpr DWORD kMaxMs = 2000;
  // The blank line is LF LF or LF CR LF: the last two bytes before a receive may begin it.
  const auto endsHead = [](std::string_view text) {
    return text.find("\n\n") != std::string_view::npos || text.find("\n\r\n") != std::string_view::npos;
  };
  std::string window(request_);
  std::int64_t read = 0;
  const DWORD start = GetTickCount();
  while (!endsHead(window) && read <= kMaxBytes) {
    window.erase(0, window.size() - std::min<std::size_t>(window.size(), 2));
    const DWORD elapsed = GetTickCount() - start;
    if (elapsed >= kMaxMs || WaitReadable(kMaxMs - elapsed) <= 0 || !ReceiveBytes(false)) return;
    read += ReceivedLength();
    window.append(Buffer(), static_cast<std::size_t>(ReceivedLength()));
  }
}

bool WWWSocket::IsHeadComplete() {
  if (headState_ != HeadState::kReading) return true;
  const std::size_t before = request_.size();
  // The chunk is kept byte for byte: a body may carry NUL bytes.
  request_.append(Buffer(), static_cast<std::size_t>(std::max(ReceivedLength(), 0)));
  ScanHead(before);
  return headState_ != HeadState::kReading;
}

void WWWSocket::ScanHead(std::size_t from) {
  std::size_t end = 0;
  switch (FindRequestHeadEnd(request_, end, from)) {
    case HeadProgress::kIncomplete: break;
    case HeadProgress::kComplete: TakeHead(end); break;
    case HeadProgress::kMalformed:
      // Refused at once: a browser that sent no proper head waits for nothing.
      headState_ = HeadState::kMalformed;
      headError_ = "malformed request head (a lone CR, a NUL or no request line)";
      head_.headBytes = request_.size();
      break;
  }
}

void WWWSocket::TakeHead(std::size_t headEnd) {
  const SchemePortLookup lookup = [this](std::string_view scheme, std::uint16_t& port) {
    return server_ != nullptr && server_->FindSchemePort(scheme, port);
  };
  const bool parsed = ParseRequestHead(std::string_view(request_).substr(0, headEnd), head_, &headError_, lookup);
  headState_ = parsed ? HeadState::kParsed : HeadState::kMalformed;
  if (!parsed) head_.headBytes = headEnd;
}

void WWWSocket::SetRequestText(std::string text) {
  request_.assign(text);
  headState_ = HeadState::kReading;
  head_ = RequestHead(&arena_);
  ScanHead(0);
}

std::string_view WWWSocket::BytesAfterHead() const {
  if (headState_ == HeadState::kReading || head_.headBytes > request_.size()) return {};
  return std::string_view(request_).substr(head_.headBytes);
}

void WWWSocket::GetSchemePort(std::string_view scheme, std::uint16_t& schemePort) const {
  if (scheme.empty()) return;
  const std::uint16_t port = SchemeDefaultPort(scheme, [this](std::string_view s, std::uint16_t& p) {
    return server_ != nullptr && server_->FindSchemePort(s, p);
  });
  if (port != 0) schemePort = port;
}

bool WWWSocket::SendText(std::string_view text) { return SendAll(text.data(), static_cast<int>(text.size()), false); }
