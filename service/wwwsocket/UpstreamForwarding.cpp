// Opening the upstream for a request, straight to the origin server or through the upstream
// proxy; the rewrite of the request for an origin server; the relay of the answer; the tunnels.
#include <algorithm>

#include "common/Text.h"
#include "platform/asyncsocket/Thread.h"
#include "service/gateway/GatewayServer.h"
#include "service/wwwsocket/WWWSocket.h"

namespace {

constexpr unsigned kHostHeaderId = 1018;  // "Host:"
constexpr std::uint16_t kTunnelPort = 443;
constexpr std::uint16_t kFtpPort = 21;
constexpr DWORD kTunnelPollMs = 100;

bool IsHeader(std::string_view line, std::string_view name) {
  return BeginsWithIgnoringCase(line, name) && line.size() > name.size() && line[name.size()] == ':';
}

}  // namespace

bool WWWSocket::IsConnectRequest() const { return BeginsWithIgnoringCase(request_, "CONNECT "); }

bool WWWSocket::OpenUpstream(bool& tunnel, bool& ftp, std::string& host, bool blocking) {
  std::unique_ptr<CSTSocket> created = NewSocket(false);
  upstream_.reset(static_cast<WWWSocket*>(created.release()));  // the factory makes WWWSockets
  upstream_->peer_ = this;
  peer_ = upstream_.get();

  std::uint16_t explicitPort = 0;
  std::uint16_t schemePort = 0;
  SplitRequestLines(lines_);
  std::string target = GetRequestHost(lines_, explicitPort, schemePort);
  const std::string requested = target;
  const std::uint16_t requestedPort = explicitPort != 0 ? explicitPort : schemePort;

  viaProxy_ = server_->ChooseUpstream(target, explicitPort);
  // The proxy resolves the names it is given; what the request names plainly is checked here.
  if (viaProxy_ && !server_->IsPermittedTarget(requested, requestedPort, false)) return false;
  if (viaProxy_) {
    // The proxy gets the request as the browser sent it, but asked to close after its answer;
    // a CONNECT goes exactly as sent.
    if (!IsConnectRequest()) RebuildRequest(lines_);
  } else {
    PrepareDirectRequest(target, explicitPort, schemePort);
  }

  const std::uint16_t effectivePort = explicitPort != 0 ? explicitPort : schemePort;
  tunnel = effectivePort == kTunnelPort;
  ftp = effectivePort == kFtpPort;
  if (viaProxy_ && IsConnectRequest()) tunnel = false;  // relayed both ways after the proxy's answer

  // The FTP gateway connects by itself (and resolves the name itself), after the same check.
  bool opened = ftp ? server_->IsPermittedTarget(target, kFtpPort, false)
                    : server_->ConnectOut(*upstream_, target, blocking, explicitPort, schemePort);
  if (opened) host = target;
  return opened;
}

bool WWWSocket::PrepareDirectRequest(const std::string& host, std::uint16_t& explicitPort,
                                     std::uint16_t& schemePort) {
  RewriteRequestLine(lines_, explicitPort, schemePort);
  EnsureHostHeader(lines_, host, explicitPort);
  RebuildRequest(lines_);
  return true;
}

void WWWSocket::ParseRequestLine(const std::vector<std::string>& lines, std::string& method,
                                 std::string& uri, std::string& version) {
  method.clear();
  uri.clear();
  version.clear();
  if (lines.empty()) return;
  const std::string_view line = lines.front();
  const auto space = line.find(' ');
  if (space == std::string_view::npos) {
    method = line;
    return;
  }
  method = line.substr(0, space);
  const std::string_view rest = line.substr(space + 1);
  const auto http = rest.find("HTTP");
  if (http == std::string_view::npos) {
    uri = rest;
    return;
  }
  version = rest.substr(http);
  // The URI is what comes before the version, less the separating space.
  uri = rest.substr(0, http == 0 ? 0 : http - 1);
}

void WWWSocket::SplitQuery(std::string_view uri, std::string& path, std::string& query) {
  const auto mark = uri.find('?');
  path = uri.substr(0, mark);
  query = mark == std::string_view::npos ? std::string() : std::string(uri.substr(mark));
}

void WWWSocket::RewriteRequestLine(std::vector<std::string>& lines, std::uint16_t& explicitPort,
                                   std::uint16_t& schemePort) const {
  if (lines.empty()) return;
  std::string method, uri, version, path, query;
  ParseRequestLine(lines, method, uri, version);
  SplitQuery(uri, path, query);

  const auto slashes = path.find("//");
  if (slashes != std::string::npos) {
    GetSchemePort(std::string_view(path).substr(0, slashes), schemePort);
    path.erase(0, slashes);
  }
  if (explicitPort == 0) {
    // Only the host part names a port, never a ':' inside the path itself.
    std::string_view hostPart = path;
    if (slashes != std::string::npos) hostPart.remove_prefix(2);
    hostPart = hostPart.substr(0, hostPart.find_first_of("/?#"));
    const auto colon = hostPart.find(':');
    if (colon != std::string_view::npos) {
      explicitPort = static_cast<std::uint16_t>(DecimalAt(hostPart.substr(colon + 1)));
    }
  }
  if (slashes != std::string::npos) {
    const std::string_view afterSlashes = std::string_view(path).substr(2);
    const auto slash = afterSlashes.find('/');
    path = slash == std::string_view::npos ? std::string("/") : std::string(afterSlashes.substr(slash));
  }
  if (path.empty()) path = "/";
  lines.front() = method + " " + path + query + " " + version;
}

void WWWSocket::EnsureHostHeader(std::vector<std::string>& lines, const std::string& host,
                                 std::uint16_t explicitPort) {
  if (FindHeader(lines, kHostHeaderId)) return;
  std::string line = "Host:" + host;
  if (explicitPort != 0) line += ":" + std::to_string(explicitPort);
  lines.insert(lines.begin() + (lines.empty() ? 0 : 1), std::move(line));
}

void WWWSocket::RebuildRequest(const std::vector<std::string>& lines) {
  // Every upstream is asked to close after its answer: the end of the answer is the only end
  // of a relay, and the browser's own keep-alive wishes do not apply to this hop.
  std::string rebuilt;
  rebuilt.reserve(request_.size() + 64);
  for (const std::string& line : lines) {
    if (line.empty()) continue;  // the blank line is written once, below
    if (IsHeader(line, "Connection") || IsHeader(line, "Proxy-Connection")) continue;
    if (!viaProxy_ && BeginsWithIgnoringCase(line, "Proxy-")) continue;
    rebuilt += line;
    rebuilt += "\r\n";
  }
  rebuilt += "Connection: close\r\n";
  if (viaProxy_) rebuilt += "Proxy-Connection: close\r\n";
  rebuilt += "\r\n";
  // The body, byte for byte.
  if (headerEnd_ != std::string::npos) rebuilt.append(request_, headerEnd_ + 4, std::string::npos);
  request_ = std::move(rebuilt);
  headerEnd_ = std::string::npos;
}

void WWWSocket::RelayAnswer() {
  if (viaProxy_ && IsConnectRequest()) {
    // HTTPS through the upstream proxy: the proxy answers the CONNECT itself.
    if (ForwardRequest()) RunTunnel(false);
    return;
  }
  if (!ForwardRequest()) return;
  for (;;) {
    int count = 0;
    if (!upstream_->ReceiveChunk(count, true)) break;
    server_->StampActivity();
    if (!upstream_->RelayToPeer()) break;
  }
}

bool WWWSocket::RunTunnel(bool acknowledge) {
  WWWSocket* upstream = upstream_.get();
  // Interactive traffic such as TLS handshakes must not wait for Nagle's algorithm.
  const int noDelay = 1;
  SetSockOpt(TCP_NODELAY, &noDelay, sizeof noDelay, IPPROTO_TCP);
  upstream->SetSockOpt(TCP_NODELAY, &noDelay, sizeof noDelay, IPPROTO_TCP);

  if (acknowledge) SendText("HTTP/1.0 200 OK\r\n\r\n");

  JoinableThread relay;
  if (!relay.Start([upstream] { TunnelRelayThread(upstream); })) return false;

  // Browser to server, on this thread; a readiness wait instead of a sleep, so no byte waits.
  for (;;) {
    const int ready = WaitReadable(kTunnelPollMs);
    if (ready < 0) break;
    if (ready > 0) {
      int count = 0;
      if (!ReceiveChunk(count, false)) break;
      if (!SendToPeer(Buffer(), ReceivedLength(), false)) break;
    }
    if (relay.Finished()) break;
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
  for (;;) {
    int count = 0;
    if (!upstream->ReceiveIntoBuffer(count) || count <= 0) break;
    upstream->server_->StampActivity();
    if (!upstream->RelayToPeer()) break;
  }
}
