// The gateway object: creation by the first tick, the listeners, the open browser connections,
// the scheme port table, the upstream choice and the outgoing connection.
#include "service/gateway/GatewayServer.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/Text.h"
#include "platform/diagnostics/DiagnosticLog.h"
#include "service/adminsocket/QGAdminSocket.h"
#include "service/settings/Settings.h"
#include "service/wwwsocket/WWWSocket.h"

namespace {

std::unique_ptr<GatewayServer> theGatewayServer;

// The administrator labels the exceptions "addresses beginning with": an entry matches every
// host that begins with it, ignoring case.
bool MatchesAnyException(std::string_view host, const std::vector<std::string_view>& entries) {
  return std::any_of(entries.begin(), entries.end(),
                     [host](std::string_view entry) { return BeginsWithIgnoringCase(host, entry); });
}

}  // namespace

bool GatewayTick() {
  if (!theGatewayServer) {
    std::string defaultServer = ReadSettingString("Connection", "wwwServerAddress", "");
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
  ReadRate("Machines", "hourlyRate", 5.0, true);
}

GatewayServer::~GatewayServer() {
  link_.StopWatchdogTimer();
  accounts_.Save();
  accounts_.Clear();
  schemePorts_.clear();
  browserListener_.reset();
  adminListener_.reset();

  // Browser connections still being served refer to this object: end their transfers (closing
  // a socket wakes a call blocked on it) and give their threads a moment to finish.
  {
    std::lock_guard guard(connectionsLock_);
    for (CSTSocket* socket : openConnections_) socket->Close();
  }
  link_.CloseWatchedSockets();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (OpenConnectionCount() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool GatewayServer::Start() {
  const std::int32_t portCount = ReadSettingInt("Ports", "portCount", 0);
  for (std::int32_t i = 0; i < portCount; ++i) {
    const std::string index = std::to_string(i);
    std::string protocol = ReadSettingString("Ports", "protocol" + index, "");
    const std::int32_t port = ReadSettingInt("Ports", "port" + index, 0);
    if (!protocol.empty() && (port & 0xFFFF) != 0) schemePorts_.push_back({std::move(protocol), port});
  }

  browserListener_ = std::make_unique<WWWSocket>(this, true);
  adminListener_ = std::make_unique<QGAdminSocket>(this, false);
  if (!browserListener_->OpenListener("")) {
    DiagnosticLog("the browser listener (Connection\\wwwClientPort) cannot open: error %s",
                  DescribeSocketError(WSAGetLastError()).c_str());
    return false;
  }
  if (adminListener_->OpenListener("")) return true;
  DiagnosticLog("the administration listener (Administration\\serverPort) cannot open: error %s",
                DescribeSocketError(WSAGetLastError()).c_str());
  return false;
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
}

std::size_t GatewayServer::OpenConnectionCount() const {
  std::lock_guard guard(connectionsLock_);
  return openConnections_.size();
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
  if (ReadSettingInt("Connection", "useProxy", 0) == 0) return false;
  std::string proxyAddress = ReadSettingString("Connection", "ProxyAddress", "");
  const std::int32_t proxyPort = ReadSettingInt("Connection", "ProxyPort", 8080);
  if (proxyAddress.empty()) return false;

  const std::string exceptionText = ReadSettingString("Connection", "proxyExceptions", "");
  const auto exceptions = SplitList(exceptionText);
  const std::int32_t choice = ReadSettingInt("Connection", "proxyExceptionChoice", 0);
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

bool GatewayServer::ConnectOut(CSTSocket& outgoing, const std::string& host, bool blocking,
                               unsigned port, unsigned portHint) {
  const std::string& target = host.empty() ? defaultServerAddress_ : host;
  if (target.empty()) {
    DiagnosticLog("no server to connect to: the request names no host and Connection\\wwwServerAddress is empty");
    return false;
  }
  if (outgoing.ConnectTo(target, "", blocking, port, portHint)) return true;
  DiagnosticLog("connect to %s (port %u, scheme port %u) failed: error %s", target.c_str(), port, portHint,
                DescribeSocketError(WSAGetLastError()).c_str());
  return false;
}
