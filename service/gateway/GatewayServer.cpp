// The gateway object: creation by the first tick, the listeners, the open browser connections,
// the scheme port table, the upstream choice and the outgoing connection.
#include "service/gateway/GatewayServer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "common/ResourceString.h"
#include "common/Text.h"
#include "platform/asyncsocket/HostAddresses.h"
#include "platform/diagnostics/DiagnosticLog.h"
#include "platform/eventlog/EventLog.h"
#include "platform/ftp/FtpConnection.h"
#include "resources/StringIds.h"
#include "service/adminsocket/QGAdminSocket.h"
#include "service/wwwsocket/WWWSocket.h"
#include "settings/SettingsTable.h"

namespace {

std::unique_ptr<GatewayServer> theGatewayServer;

// The administrator labels the exceptions "addresses beginning with": an entry matches every
// host that begins with it, ignoring case.
bool MatchesAnyException(std::string_view host, const std::vector<std::string_view>& entries) {
  return std::any_of(entries.begin(), entries.end(),
                     [host](std::string_view entry) { return BeginsWithIgnoringCase(host, entry); });
}

// "Quillgate error: <the platform's error number>" and the listener's name.
void ReportListenerFailure(const char* listener) {
  const int error = WSAGetLastError();
  DiagnosticLog("the %s cannot listen: error %s", listener, DescribeSocketError(error).c_str());
  const std::string product = LoadResourceString(ServiceString::kProductName);
  EVENTSOURCE_HANDLE source = RegisterEventSource(nullptr, product.c_str());
  if (source == nullptr) return;
  ReportEvent(source, EVENTLOG_ERROR_TYPE, 0, 0, {product + " error: " + std::to_string(error), listener});
  DeregisterEventSource(source);
}

// Dotted IPv4 or an IPv6 literal (no name holds a ':').
bool IsAddressLiteral(std::string_view host) {
  return !host.empty() &&
         (host.find_first_not_of("0123456789.") == std::string_view::npos || host.find(':') != std::string_view::npos);
}

}  // namespace

bool GatewayTick() {
  if (!theGatewayServer) {
    std::string defaultServer = Read(kWwwServerAddress);
    theGatewayServer = std::make_unique<GatewayServer>();
    theGatewayServer->SetDefaultServerAddress(std::move(defaultServer));
    theGatewayServer->Start();
    return true;
  }
  theGatewayServer->CheckIdle();
  return true;
}

GatewayServer* TheGatewayServer() { return theGatewayServer.get(); }

void DeleteGatewayServer() { theGatewayServer.reset(); }

GatewayServer::GatewayServer() {
  accounts_.Load();
  // Makes sure the rate exists in the registry from the first start on.
  Read(kHourlyRate, true);
}

// Nothing is saved or freed while a browser connection is still served: its worker would find
// the accounts gone (and save a list emptied under it). So nothing new is admitted, every
// connection is ended and every worker waited for, and only then are the accounts saved.
GatewayServer::~GatewayServer() {
  browserListener_.reset();
  adminListener_.reset();
  EndConnections();
  link_.StopWatchdogTimer();
  accounts_.Save();
  accounts_.Clear();
  schemePorts_.clear();
}

void GatewayServer::EndConnections() {
  // The FTP gateway's connections are not sockets of ours: their waits are ended as a whole.
  FtpConnection::AbortAll();
  std::unique_lock guard(connectionsLock_);
  stopping_ = true;
  while (!openConnections_.empty()) {
    // Closing wakes a call blocked on the socket. A worker may reach a new blocking call after
    // one pass, so the passes repeat until it has left.
    for (CSTSocket* socket : openConnections_) socket->Close();
    for (CSTSocket* socket : connecting_) socket->Close();
    guard.unlock();
    link_.CloseWatchedSockets();
    guard.lock();
    connectionsEnded_.wait_for(guard, std::chrono::milliseconds(20), [this] { return openConnections_.empty(); });
  }
}

bool GatewayServer::Start() {
  const std::int32_t portCount = Read(kPortCount);
  for (std::int32_t i = 0; i < portCount; ++i) {
    std::string protocol = Read(kPortProtocol, i);
    const std::int32_t port = Read(kPortNumber, i);
    if (!protocol.empty() && (port & 0xFFFF) != 0) schemePorts_.push_back({std::move(protocol), port});
  }

  browserListener_ = std::make_unique<WWWSocket>(this, true);
  adminListener_ = std::make_unique<QGAdminSocket>(this, false);
  if (!browserListener_->OpenListener("")) {
    ReportListenerFailure("browser listener");
    return false;
  }
  if (!adminListener_->OpenListener("")) {
    ReportListenerFailure("administration listener");
    return false;
  }
  SocketAddress local;
  if (browserListener_->GetSockName(local)) listeningPorts_[0] = local.port;
  if (adminListener_->GetSockName(local)) listeningPorts_[1] = local.port;
  return true;
}

std::unique_ptr<CSTSocket> GatewayServer::NewConnection(bool perConnectionThread) {
  return std::make_unique<WWWSocket>(this, perConnectionThread);
}

void GatewayServer::AddConnection(CSTSocket* socket) {
  accounts_.Ensure(socket->AddressText());
  std::lock_guard guard(connectionsLock_);
  openConnections_.push_back(socket);
}

void GatewayServer::RemoveConnection(CSTSocket* socket) {
  std::lock_guard guard(connectionsLock_);
  const auto it = std::find(openConnections_.begin(), openConnections_.end(), socket);
  if (it != openConnections_.end()) openConnections_.erase(it);
  if (openConnections_.empty()) connectionsEnded_.notify_all();
}

bool GatewayServer::AcceptsConnection() const {
  const std::int64_t limit = Read(kMaxConnections);
  return static_cast<std::int64_t>(OpenConnectionCount()) < limit;
}

std::size_t GatewayServer::OpenConnectionCount() const {
  std::lock_guard guard(connectionsLock_);
  return openConnections_.size();
}

std::size_t GatewayServer::OpenConnectionCount(std::string_view address) const {
  std::lock_guard guard(connectionsLock_);
  return static_cast<std::size_t>(std::count_if(openConnections_.begin(), openConnections_.end(), [&](CSTSocket* s) {
    return EqualsIgnoringCase(s->AddressText(), address);
  }));
}

bool GatewayServer::FindSchemePort(std::string_view scheme, std::uint16_t& port) const {
  bool found = false;
  for (const ProtocolPortPair& pair : schemePorts_) {
    if (EqualsIgnoringCase(pair.protocol, scheme)) {
      port = static_cast<std::uint16_t>(pair.port & 0xFFFF);
      found = true;
    }
  }
  return found;
}

bool GatewayServer::ChooseUpstream(std::string& host, std::uint16_t& port) const {
  if (Read(kUseProxy) == 0) return false;
  std::string proxyAddress = Read(kProxyAddress);
  const std::int32_t proxyPort = Read(kProxyPort);
  if (proxyAddress.empty()) return false;

  const std::string exceptionText = Read(kProxyExceptions);
  const auto exceptions = SplitList(exceptionText);
  const std::int32_t choice = Read(kProxyExceptionChoice);
  bool forward = true;
  if (choice == 1) {
    forward = !MatchesAnyException(host, exceptions);
  } else if (choice == 2) {
    forward = MatchesAnyException(host, exceptions);
  }
  if (!forward) return false;

  host = std::move(proxyAddress);
  port = static_cast<std::uint16_t>(proxyPort & 0xFFFF);
  return true;
}

bool GatewayServer::ConnectOut(CSTSocket& outgoing, const std::string& host, bool blocking, unsigned port,
                               unsigned portHint) {
  const std::string& target = host.empty() ? defaultServerAddress_ : host;
  if (target.empty()) {
    DiagnosticLog("no server to connect to: the request names no host and Connection\\wwwServerAddress is empty");
    return false;
  }
  // Without a port of its own the request goes to its scheme's, else to Connection\wwwServerPort.
  if ((port & 0xFFFFu) == 0) {
    port = portHint != 0 ? portHint : static_cast<unsigned>(Read(kWwwServerPort));
  }
  // The address checked is the address connected to: the name is resolved once.
  SocketAddress address;
  if (!ResolveHostAddress(target, address)) {
    DiagnosticLog("connect to %s failed: error %s", target.c_str(), DescribeSocketError(WSAGetLastError()).c_str());
    return false;
  }
  address.port = port & 0xFFFFu;
  const bool configuredProxy = Read(kUseProxy) != 0 && EqualsIgnoringCase(target, Read(kProxyAddress));
  if (IsForbiddenTarget(address, configuredProxy)) {
    DiagnosticLog("refused to connect to %s port %u: the gateway itself or this machine's loopback", target.c_str(),
                  address.port);
    WSASetLastError(WSAEACCES);
    return false;
  }
  {
    std::lock_guard guard(connectionsLock_);
    if (stopping_) return false;
    connecting_.push_back(&outgoing);
  }
  const bool connected = outgoing.ConnectTo(FormatHostAddress(address), "", blocking, port, portHint);
  const int error = WSAGetLastError();
  {
    std::lock_guard guard(connectionsLock_);
    connecting_.erase(std::find(connecting_.begin(), connecting_.end(), &outgoing));
  }
  if (connected) {
    outgoing.SetAddressText(target);
    return true;
  }
  DiagnosticLog("connect to %s (port %u, scheme port %u) failed: error %s", target.c_str(), port, portHint,
                DescribeSocketError(error).c_str());
  WSASetLastError(error);
  return false;
}

bool GatewayServer::IsPermittedTarget(const std::string& host, unsigned port, bool resolveNames) const {
  if (!resolveNames && !IsAddressLiteral(host) && !EqualsIgnoringCase(host, "localhost")) return true;
  SocketAddress address;
  if (!ResolveHostAddress(host, address)) return true;  // it cannot be reached either
  address.port = port & 0xFFFFu;
  if (!IsForbiddenTarget(address, false)) return true;
  DiagnosticLog("refused a request for %s port %u: the gateway itself or this machine's loopback", host.c_str(),
                address.port);
  WSASetLastError(WSAEACCES);
  return false;
}

// The gateway's own listening ports on any address of this machine: a request there would come
// back in as a browser (a loop) or as a trusted administration client. Loopback reaches the
// services this machine keeps to itself.
bool GatewayServer::IsForbiddenTarget(const SocketAddress& target, bool configuredProxy) const {
  const bool ownPort = target.port != 0 && (target.port == listeningPorts_[0] || target.port == listeningPorts_[1]);
  if (ownPort && IsThisMachineAddress(target)) return true;
  if (configuredProxy || !IsLoopbackAddress(target)) return false;
  return Read(kAllowLocalTargets) == 0;
}
