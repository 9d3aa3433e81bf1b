// The gateway object: creation by the first tick, the listeners, the open browser connections,
// the scheme port table, the upstream choice and the outgoing connection.
#include "service/gateway/GatewayServer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "common/ResourceString.h"
#include "common/Text.h"
#include "net/Destination.h"
#include "net/DestinationCheck.h"
#include "packaging/InstallPaths.h"
#include "platform/asyncsocket/HostAddresses.h"
#include "platform/diagnostics/DiagnosticLog.h"
#include "platform/eventlog/EventLog.h"
#include "platform/ftp/FtpConnection.h"
#include "platform/service/ProcessFigures.h"
#include "platform/service/RuntimeFolder.h"
#include "resources/StringIds.h"
#include "service/adminsocket/QGAdminSocket.h"
#include "service/app/ServiceHost.h"
#include "service/gateway/GatewayStatus.h"
#include "service/gateway/RegistryGuard.h"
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

// "Quillgate error: <the platform's error number>" and the listener's name, with what the gateway
// does about it: a service stops (so systemd can start it again), a program runs on.
void ReportListenerFailure(const char* listener, bool serviceStops, bool browsers) {
  const int error = WSAGetLastError();
  RecordError(static_cast<DWORD>(error));
  DiagnosticLog("the %s cannot listen: error %s", listener, DescribeSocketError(error).c_str());
  const std::string product = LoadResourceString(ServiceString::kProductName);
  EVENTSOURCE_HANDLE source = RegisterEventSource(nullptr, product.c_str());
  if (source == nullptr) return;
  const std::string consequence = serviceStops ? ": the service stops"
                                  : browsers   ? ": the gateway runs on without listeners"
                                               : ": the gateway runs on without it";
  ReportEvent(source, EVENTLOG_ERROR_TYPE, 0, 0,
              {product + " error: " + std::to_string(error), std::string(listener) + consequence});
  DeregisterEventSource(source);
}

}  // namespace

bool GatewayTick(bool needListeners) {
  if (theGatewayServer) AssertOnOwnThread(theGatewayServer->Affinity());
  if (!theGatewayServer) {
    std::string defaultServer = Read(kWwwServerAddress);
    theGatewayServer = std::make_unique<GatewayServer>();
    theGatewayServer->SetDefaultServerAddress(std::move(defaultServer));
    return theGatewayServer->Start(needListeners) || !needListeners;
  }
  theGatewayServer->CheckIdle();
  theGatewayServer->PublishStatus();
  theGatewayServer->BackUpDaily();
  return true;
}

GatewayServer* TheGatewayServer() { return theGatewayServer.get(); }

void DeleteGatewayServer() {
  if (theGatewayServer) AssertOnOwnThread(theGatewayServer->Affinity());
  theGatewayServer.reset();
}

GatewayServer::GatewayServer() : status_(RuntimeFolder(true) + "/" + LinkStatusPublisher::kFileName) {
  link_.SetStatusSink([this] { PublishStatus(); });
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
  BackupHives();
}

void GatewayServer::BackUpDaily() {
  const long long now = static_cast<long long>(std::time(nullptr));
  if (!BackupDue(lastBackup_, now)) return;
  lastBackup_ = now;
  BackupHives();
}

// Shutdown is "close all, join": every socket a worker may wait on is closed at once (and any a
// worker opens afterwards is refused), then the pool joins every worker.
void GatewayServer::EndConnections() {
  // The FTP gateway's connections are not sockets of ours: their waits are ended as a whole.
  FtpConnection::AbortAll();
  // A request waiting for the link stops waiting.
  link_.Stop();
  {
    std::lock_guard guard(connectionsLock_);
    stopping_ = true;
  }
  inFlight_.CloseAll();
  workers_.Stop();
}

LinkStatus GatewayServer::LinkStatusNow() const {
  LinkStatus status = link_.Status();
  status.paused = paused_.load(std::memory_order_relaxed);
  status.browsers = static_cast<std::uint32_t>(OpenConnectionCount());
  status.pid = GetCurrentProcessId();
  status.port = listeningPorts_[0];
  return status;
}

void GatewayServer::PublishStatus() { status_.Publish(LinkStatusNow()); }

void GatewayServer::SetPaused(bool paused) {
  paused_.store(paused, std::memory_order_relaxed);
  PublishStatus();
}

bool GatewayServer::Start(bool needListeners) {
  AssertOnOwnThread(affinity_);
  PublishStatus();
  const std::int32_t portCount = Read(kPortCount);
  for (std::int32_t i = 0; i < portCount; ++i) {
    std::string protocol = Read(kPortProtocol, i);
    const std::int32_t port = Read(kPortNumber, i);
    if (!protocol.empty() && (port & 0xFFFF) != 0) schemePorts_.push_back({std::move(protocol), port});
  }

  browserListener_ = std::make_unique<WWWSocket>(this, true);
  adminListener_ = std::make_unique<QGAdminSocket>(this, false);
  if (!browserListener_->OpenListener("")) {
    ReportListenerFailure("browser listener", needListeners, true);
    return false;
  }
  if (!adminListener_->OpenListener("")) {
    ReportListenerFailure("administration listener", needListeners, false);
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
  inFlight_.AddBrowser(socket);
  accounts_.Ensure(socket->AddressText());
  std::lock_guard guard(connectionsLock_);
  openConnections_.push_back(socket);
  ++connectionsPerMachine_[socket->AddressText()];
}

void GatewayServer::ForgetSocket(CSTSocket* socket) { inFlight_.Remove(socket); }

bool GatewayServer::StartWorker(std::function<void()> body) { return workers_.Submit(std::move(body)); }

void GatewayServer::RemoveConnection(CSTSocket* socket) {
  inFlight_.Remove(socket);
  std::lock_guard guard(connectionsLock_);
  const auto it = std::find(openConnections_.begin(), openConnections_.end(), socket);
  if (it != openConnections_.end()) {
    openConnections_.erase(it);
    const auto held = connectionsPerMachine_.find(socket->AddressText());
    if (held != connectionsPerMachine_.end() && --held->second == 0) connectionsPerMachine_.erase(held);
  }
  if (openConnections_.empty()) connectionsEnded_.notify_all();
}

bool GatewayServer::AcceptsConnection(const std::string& address) {
  SettingsReadCheck read;
  const std::int64_t limit = Read(kMaxConnections);
  const bool limitRead = !read.Failed();
  const std::int64_t perMachine = Read(kMaxConnectionsPerMachine);
  // Taking the default would let a gateway held to a few connections accept thousands.
  if (!limitRead) ReportSettingsReadFailure("Host\\maxConnections");
  std::lock_guard guard(connectionsLock_);
  const auto held = connectionsPerMachine_.find(address);
  const std::int64_t fromMachine = held == connectionsPerMachine_.end() ? 0 : held->second;
  const bool overTotal = !limitRead || static_cast<std::int64_t>(openConnections_.size()) >= limit;
  const bool overMachine = fromMachine >= perMachine;
  if (!overTotal && !overMachine) return true;
  ++(overTotal ? refusedOverTotal_ : refusedOverMachine_);
  // Counted, and told at most once a second: a flood must not flood the log as well.
  const DWORD now = GetTickCount();
  if (now - refusalsToldAt_ >= 1000) {
    DiagnosticLog(
        "closed at once: %llu connections over Host\\maxConnections (%lld), %llu over "
        "Host\\maxConnectionsPerMachine (%lld), the last from %s",
        static_cast<unsigned long long>(refusedOverTotal_), static_cast<long long>(limit),
        static_cast<unsigned long long>(refusedOverMachine_), static_cast<long long>(perMachine), address.c_str());
    refusalsToldAt_ = now;
    refusedOverTotal_ = 0;
    refusedOverMachine_ = 0;
  }
  return false;
}

std::size_t GatewayServer::OpenConnectionCount() const {
  std::lock_guard guard(connectionsLock_);
  return openConnections_.size();
}

std::size_t GatewayServer::OpenConnectionCount(std::string_view address) const {
  std::lock_guard guard(connectionsLock_);
  const auto held = connectionsPerMachine_.find(std::string(address));
  return held == connectionsPerMachine_.end() ? 0 : held->second;
}

std::vector<AccountRecord> GatewayServer::AccountRecords() const {
  const Time now = Time::GetCurrentTime();
  std::vector<AccountRecord> records;
  for (const MachineInfo& machine : accounts_.Records()) {
    AccountRecord record;
    record.address = machine.address;
    record.expiry = machine.expiry.GetTime();
    record.activated = machine.timeActivated.GetTime();
    record.secondsLeft = std::max<std::int64_t>(0, machine.expiry.GetTime() - now.GetTime());
    record.browsers = static_cast<std::int64_t>(OpenConnectionCount(machine.address));
    records.push_back(std::move(record));
  }
  return records;
}

void GatewayServer::FinishRequest(const AccessRecord& record) {
  counters_.CountRequest(record);
  accessLog_.Write(record);
}

StatusSnapshot GatewayServer::Snapshot() const {
  StatusSnapshot snapshot;
  snapshot.version = std::string(kProductVersion);
  snapshot.now = Time::GetCurrentTime().GetTime();
  snapshot.uptimeSeconds = snapshot.now - startTime_.GetTime();
  snapshot.linkName = LinkName();
  // The link's own record of its state, so a dial in progress shows as one, with its start.
  const LinkStatus link = link_.Status();
  snapshot.linkState = std::string(LinkStateName(link.link));
  snapshot.linkSince = link.since;
  snapshot.hangUpIn = link_.HangUpIn();
  snapshot.dials = link_.Dials();
  snapshot.dialFailures = link_.FailedDials();
  {
    std::lock_guard guard(connectionsLock_);
    for (CSTSocket* socket : openConnections_) snapshot.browsers.push_back(static_cast<WWWSocket*>(socket)->Describe());
  }
  snapshot.accounts = AccountRecords();
  snapshot.rate = Read(kHourlyRate, false);
  counters_.Fill(snapshot);
  snapshot.accessLogLost = accessLog_.LostLines();
  snapshot.process = ReadProcessFigures();
  return snapshot;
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
  const std::string& target = host.empty() ? defaultServerAddress_ : host;
  if (target.empty()) {
    DiagnosticLog("no server to connect to: the request names no host and Connection\\wwwServerAddress is empty");
    return false;
  }
  // Without a port of its own the request goes to its scheme's, else to Connection\wwwServerPort.
  if ((port & 0xFFFFu) == 0) {
    port = portHint != 0 ? portHint : static_cast<unsigned>(Read(kWwwServerPort));
  }
  const bool configuredProxy = Read(kUseProxy) != 0 && EqualsIgnoringCase(target, Read(kProxyAddress));
  // The address checked is the address connected to: the name is resolved once.
  SocketAddress address;
  if (!CheckTarget(target, port, configuredProxy, true, &address)) return false;
  {
    std::lock_guard guard(connectionsLock_);
    if (stopping_) return false;
    connecting_.push_back(&outgoing);
  }
  // Listed until the socket is destroyed: the gateway's end closes it wherever its worker is.
  if (outgoing.Owner() == this && !inFlight_.AddUpstream(&outgoing)) {
    std::lock_guard guard(connectionsLock_);
    connecting_.erase(std::find(connecting_.begin(), connecting_.end(), &outgoing));
    return false;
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

bool GatewayServer::IsPermittedTarget(const std::string& host, unsigned port, bool mustResolve,
                                      SocketAddress* checked) const {
  // No host named: the request goes to Connection\wwwServerAddress, which ConnectOut checks.
  if (host.empty() && checked == nullptr) return true;
  SocketAddress address;
  if (!CheckTarget(host, port, false, mustResolve, &address)) return false;
  if (checked != nullptr) *checked = address;
  return true;
}

bool GatewayServer::CheckTarget(const std::string& host, unsigned port, bool configuredProxy, bool mustResolve,
                                SocketAddress* checked) const {
  port &= 0xFFFFu;
  std::vector<SocketAddress> addresses;
  bool invalid = false;
  if (!ResolveDestination(host, addresses, invalid)) {
    const int error = WSAGetLastError();
    if (invalid) {
      DiagnosticLog("refused a request for %s port %u: no valid host", host.c_str(), port);
      WSASetLastError(WSAEACCES);
      return false;
    }
    // A name the upstream proxy may know though this computer does not: it goes on unchecked.
    if (!mustResolve) return true;
    DiagnosticLog("connect to %s failed: error %s", host.c_str(), DescribeSocketError(error).c_str());
    WSASetLastError(error);
    return false;
  }
  DestinationRules rules;
  rules.exemptFromLoopback = configuredProxy;
  rules.ownPorts.assign(std::begin(listeningPorts_), std::end(listeningPorts_));
  rules.isThisMachine = IsThisMachineAddress;
  std::int32_t allowLocal = 0;
  {
    SettingsReadCheck read;
    allowLocal = Read(kAllowLocalTargets);
    if (read.Failed()) {
      ReportSettingsReadFailure("Connection\\allowLocalTargets");
      DiagnosticLog("refused a request for %s port %u: Connection\\allowLocalTargets could not be read", host.c_str(),
                    port);
      WSASetLastError(WSAEACCES);
      return false;
    }
  }
  rules.allowLocalTargets = allowLocal != 0;
  const DestinationVerdict verdict = CheckDestination(addresses, port, rules);
  if (verdict != DestinationVerdict::kAllowed) {
    DiagnosticLog("refused a request for %s port %u (%s): %s", host.c_str(), port,
                  FormatHostAddress(addresses.front()).c_str(), DescribeVerdict(verdict));
    WSASetLastError(WSAEACCES);
    return false;
  }
  if (checked != nullptr) {
    *checked = addresses.front();
    checked->port = port;
  }
  return true;
}
