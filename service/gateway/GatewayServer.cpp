// The gateway object: creation by the first tick, the listeners, the open browser connections,
// the scheme port table, the upstream choice and the outgoing connection.
#include "service/gateway/GatewayServer.h"

#include <algorithm>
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
  if (theGatewayServer) AssertOnOwnThread(theGatewayServer->Affinity());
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

void DeleteGatewayServer() {
  if (theGatewayServer) AssertOnOwnThread(theGatewayServer->Affinity());
  theGatewayServer.reset();
}

GatewayServer::GatewayServer() {
  accounts_.Load();
  // Makes sure the rate exists in the registry from the first start on.
  Read(kHourlyRate, true);
}

// Nothing is saved or freed while a browser connection is still served: its worker would find
// the accounts gone (and save a list emptied under it). So nothing new is admitted, every
// connection is ended and every worker waited for, and only then are the accounts saved.
GatewayServer::~GatewayServer() {
  AssertOnOwnThread(affinity_);
  browserListener_.reset();
  adminListener_.reset();
  EndConnections();
  link_.StopWatchdogTimer();
  accounts_.Save();
  accounts_.Clear();
  schemePorts_.clear();
}

// Shutdown is "close all, join": every socket a worker may wait on is closed at once (and any a
// worker opens afterwards is refused), so every worker finds its calls failing and leaves.
void GatewayServer::EndConnections() {
  // The FTP gateway's connections are not sockets of ours: their waits are ended as a whole.
  FtpConnection::AbortAll();
  inFlight_.CloseAll();
  workers_.Stop();
}

bool GatewayServer::Start() {
  AssertOnOwnThread(affinity_);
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
  AssertOnOwnThread(affinity_);
  accounts_.Ensure(socket->AddressText());
  inFlight_.AddBrowser(socket);
}

void GatewayServer::RemoveConnection(CSTSocket* socket) { inFlight_.Remove(socket); }

void GatewayServer::ForgetSocket(CSTSocket* socket) { inFlight_.Remove(socket); }

bool GatewayServer::StartWorker(std::function<void()> body) { return workers_.Submit(std::move(body)); }

bool GatewayServer::AcceptsConnection() const {
  const std::int64_t limit = Read(kMaxConnections);
  return static_cast<std::int64_t>(OpenConnectionCount()) < limit;
}

std::size_t GatewayServer::OpenConnectionCount() const { return inFlight_.BrowserCount(); }

std::size_t GatewayServer::OpenConnectionCount(std::string_view address) const {
  return inFlight_.BrowserCount(address);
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
  return ChooseUpstream(RequestSettings::Read(), host, port);
}

bool GatewayServer::ChooseUpstream(const RequestSettings& settings, std::string& host, std::uint16_t& port) const {
  if (!settings.useProxy) return false;
  std::string proxyAddress = settings.proxyAddress;
  const std::int32_t proxyPort = settings.proxyPort;
  if (proxyAddress.empty()) return false;

  const auto exceptions = SplitList(settings.proxyExceptions);
  const std::int32_t choice = settings.proxyExceptionChoice;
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
  return ConnectOut(RequestSettings::Read(), outgoing, host, blocking, port, portHint);
}

bool GatewayServer::ConnectOut(const RequestSettings& settings, CSTSocket& outgoing, const std::string& host,
                               bool blocking, unsigned port, unsigned portHint) {
  const std::string& target = host.empty() ? defaultServerAddress_ : host;
  if (target.empty()) {
    DiagnosticLog("no server to connect to: the request names no host and Connection\\wwwServerAddress is empty");
    return false;
  }
  // Without a port of its own the request goes to its scheme's, else to Connection\wwwServerPort.
  if ((port & 0xFFFFu) == 0) {
    port = portHint != 0 ? portHint : static_cast<unsigned>(settings.wwwServerPort);
  }
  // The address checked is the address connected to: the name is resolved once.
  SocketAddress address;
  if (!ResolveHostAddress(target, address)) {
    DiagnosticLog("connect to %s failed: error %s", target.c_str(), DescribeSocketError(WSAGetLastError()).c_str());
    return false;
  }
  address.port = port & 0xFFFFu;
  const bool configuredProxy = settings.useProxy && EqualsIgnoringCase(target, settings.proxyAddress);
  if (IsForbiddenTarget(address, configuredProxy, settings.allowLocalTargets)) {
    DiagnosticLog("refused to connect to %s port %u: the gateway itself or this machine's loopback", target.c_str(),
                  address.port);
    WSASetLastError(WSAEACCES);
    return false;
  }
  // Listed until the socket is destroyed: the gateway's end closes it wherever its worker is.
  if (outgoing.Owner() == this && !inFlight_.AddUpstream(&outgoing)) return false;
  const bool connected = outgoing.ConnectTo(FormatHostAddress(address), "", blocking, port, portHint);
  const int error = WSAGetLastError();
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
  return IsPermittedTarget(RequestSettings::Read(), host, port, resolveNames);
}

bool GatewayServer::IsPermittedTarget(const RequestSettings& settings, const std::string& host, unsigned port,
                                      bool resolveNames) const {
  if (!resolveNames && !IsAddressLiteral(host) && !EqualsIgnoringCase(host, "localhost")) return true;
  SocketAddress address;
  if (!ResolveHostAddress(host, address)) return true;  // it cannot be reached either
  address.port = port & 0xFFFFu;
  if (!IsForbiddenTarget(address, false, settings.allowLocalTargets)) return true;
  DiagnosticLog("refused a request for %s port %u: the gateway itself or this machine's loopback", host.c_str(),
                address.port);
  WSASetLastError(WSAEACCES);
  return false;
}

// The gateway's own listening ports on any address of this machine: a request there would come
// back in as a browser (a loop) or as a trusted administration client. Loopback reaches the
// services this machine keeps to itself.
bool GatewayServer::IsForbiddenTarget(const SocketAddress& target, bool configuredProxy, bool allowLocalTargets) const {
  const bool ownPort = target.port != 0 && (target.port == listeningPorts_[0] || target.port == listeningPorts_[1]);
  if (ownPort && IsThisMachineAddress(target)) return true;
  if (configuredProxy || !IsLoopbackAddress(target)) return false;
  return !allowLocalTargets;
}
