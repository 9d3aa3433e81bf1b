// The gateway object: the listeners, the open browser connections, the scheme port table, the
// upstream choice and the outgoing connection.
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

GatewayServer::GatewayServer(const GatewayContext& context)
    : settings_(context.settings),
      accounts_(context.accounts),
      writer_(context.writer),
      link_(context.link),
      connections_(context.connections),
      abort_(context.abort),
      status_(RuntimeFolder(true) + "/" + LinkStatusPublisher::kFileName) {
  link_.SetStatusSink([this] { PublishStatus(); });
}

// Nothing is saved or freed while a browser connection is still served: its worker would find
// the accounts gone (and save a list emptied under it). So nothing new is admitted, every
// connection is ended and every worker waited for, and only then are the accounts saved.
GatewayServer::~GatewayServer() {
  // The workers waiting in the browser listener's accept are woken by its close; it goes once
  // they are joined. A browser that connected before the end has its machine recorded, whether
  // a worker took its connection yet or not.
  if (browserListener_) {
    browserListener_->TakeWaitingConnections();
    browserListener_->Close();
  }
  adminListener_.reset();
  EndConnections();
  browserListener_.reset();
  // The link outlives the gateway: it publishes into this gateway's status no more.
  link_.SetStatusSink({});
  link_.StopWatchdogTimer();
  // What was asked of the writer is committed, then the last save; then the records are let go.
  writer_.Stop();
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
  // The FTP gateway's connections are not sockets of ours: their waits end with this gateway's
  // token, and only theirs.
  abort_.Fire();
  // A request waiting for the link stops waiting.
  link_.Stop();
  connections_.CloseAll();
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
  // Browsers speak first: a connection reaches a worker with its head's first bytes, so the
  // worker reads instead of waiting for them. One that sends nothing is taken (and counted, and
  // timed) only after the deferral. Where the system refuses the option, connections are taken
  // as they come. The administration listener is left as it is.
  browserListener_->DeferAcceptUntilData(kDeferAcceptSeconds);
  if (!adminListener_->OpenListener("")) {
    ReportListenerFailure("administration listener", needListeners, false);
    return false;
  }
  SocketAddress local;
  if (browserListener_->GetSockName(local)) listeningPorts_[0] = local.port;
  if (adminListener_->GetSockName(local)) listeningPorts_[1] = local.port;
  // The workers take the browsers' connections themselves: a worker with nothing to serve waits
  // in the listener's accept, so a connection is served by the thread it wakes, with no hand-off.
  // They start last: what they read (the ports above, the scheme ports) is set by then.
  WWWSocket* const listener = browserListener_.get();
  if (!listener->AcceptOnServingThreads() || !workers_.StartAccepting([listener](const std::function<void()>& taken) {
        return listener->AcceptAndServeHere(taken);
      })) {
    ReportListenerFailure("browser listener", needListeners, true);
    return false;
  }
  return true;
}

std::unique_ptr<CSTSocket> GatewayServer::NewConnection(bool perConnectionThread) {
  return std::make_unique<WWWSocket>(this, perConnectionThread);
}

void GatewayServer::AddConnection(CSTSocket* socket) {
  AssertOnOwnThread(affinity_);
  // In memory only: the account writer commits a new record.
  accounts_.Ensure(socket->AddressText());
  connections_.AddBrowser(socket);
}

void GatewayServer::ForgetSocket(CSTSocket* socket) { connections_.Remove(socket); }

bool GatewayServer::StartWorker(std::function<void()> body) { return workers_.Submit(std::move(body)); }

void GatewayServer::RemoveConnection(CSTSocket* socket) { connections_.CloseAndRemove(socket); }

bool GatewayServer::AdmitConnection(CSTSocket* socket) {
  // On the worker that accepted it: the settings and the counts are memory only.
  const std::shared_ptr<const RequestSettings> settings = settings_.Current();
  OpenConnections::BrowserLimits limits;
  limits.total = settings->maxConnections;
  // Taking the default would let a gateway held to a few connections accept thousands.
  limits.totalKnown = !settings->connectionLimitUnread;
  limits.perMachine = settings->maxConnectionsPerMachine;
  limits.roomAfterMs = kReadingHeadBeforeRoomMs;
  const OpenConnections::Admission admission = connections_.AdmitBrowser(socket, limits);
  // The machine of a connection taken in gets its account, even when the gateway's end came
  // meanwhile (in memory only: the account writer commits a new record, at the end too).
  if (admission == OpenConnections::Admission::kAdmitted || admission == OpenConnections::Admission::kClosing)
    accounts_.Ensure(socket->AddressText());
  if (admission == OpenConnections::Admission::kAdmitted) return true;
  if (admission == OpenConnections::Admission::kClosing) return false;
  const bool overTotal = admission == OpenConnections::Admission::kOverTotal;
  const std::lock_guard guard(refusals_);
  ++(overTotal ? refusedOverTotal_ : refusedOverMachine_);
  // Counted, and told at most once a second: a flood must not flood the log as well.
  const DWORD now = GetTickCount();
  if (now - refusalsToldAt_ >= 1000) {
    DiagnosticLog(
        "closed at once: %llu connections over Host\\maxConnections (%lld), %llu over "
        "Host\\maxConnectionsPerMachine (%lld), the last from %s",
        static_cast<unsigned long long>(refusedOverTotal_), static_cast<long long>(limits.total),
        static_cast<unsigned long long>(refusedOverMachine_), static_cast<long long>(limits.perMachine),
        socket->AddressText().c_str());
    refusalsToldAt_ = now;
    refusedOverTotal_ = 0;
    refusedOverMachine_ = 0;
  }
  return false;
}

std::size_t GatewayServer::OpenConnectionCount() const { return connections_.BrowserCount(); }

std::size_t GatewayServer::OpenConnectionCount(std::string_view address) const {
  return connections_.BrowserCount(address);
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

void GatewayServer::FinishRequest(const AccessRecord& record, const RequestSettings& settings) {
  counters_.CountRequest(record);
  accessLog_.Write(record, settings.accessFile);
}

void GatewayServer::SetExpiry(const std::string& address, Time expiry, std::function<void(bool)> done) {
  MachineAccounts& accounts = accounts_;
  writer_.Run([&accounts, address, expiry] { return accounts.SetExpiry(address, expiry); }, std::move(done));
}

void GatewayServer::SetRate(double rate, std::function<void(bool)> done) {
  writer_.Run([rate] { return Write(kHourlyRate, rate); }, std::move(done));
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
  connections_.ForEachBrowser(
      [&snapshot](CSTSocket& socket) { snapshot.browsers.push_back(static_cast<WWWSocket&>(socket).Describe()); });
  snapshot.accounts = AccountRecords();
  snapshot.rate = settings_.Current()->hourlyRate;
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
  return ChooseUpstream(*settings_.Current(), host, port);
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

TargetResult GatewayServer::ConnectOut(CSTSocket& outgoing, const std::string& host, bool blocking, unsigned port,
                                       unsigned portHint) {
  return ConnectOut(*settings_.Current(), outgoing, host, blocking, port, portHint);
}

TargetResult GatewayServer::ConnectOut(const RequestSettings& settings, CSTSocket& outgoing, const std::string& host,
                                       bool blocking, unsigned port, unsigned portHint) {
  const std::string& target = host.empty() ? defaultServerAddress_ : host;
  if (target.empty()) {
    DiagnosticLog("no server to connect to: the request names no host and Connection\\wwwServerAddress is empty");
    return TargetResult::kFailed;
  }
  // Without a port of its own the request goes to its scheme's, else to Connection\wwwServerPort.
  if ((port & 0xFFFFu) == 0) {
    port = portHint != 0 ? portHint : static_cast<unsigned>(settings.wwwServerPort);
  }
  const bool configuredProxy = settings.useProxy && EqualsIgnoringCase(target, settings.proxyAddress);
  // The address checked is the address connected to: the name is resolved once.
  SocketAddress address;
  if (const TargetResult checked = CheckTarget(settings, target, port, configuredProxy, true, &address);
      checked != TargetResult::kOk)
    return checked;
  // Listed until the socket is destroyed (which only a socket of this gateway tells it): the
  // gateway's end closes it wherever its worker is, and once it has begun no upstream is added.
  if (outgoing.Owner() == this ? !connections_.AddUpstream(&outgoing) : connections_.Closing())
    return TargetResult::kFailed;
  const bool connected = outgoing.ConnectTo(FormatHostAddress(address), "", blocking, port, portHint);
  const int error = WSAGetLastError();
  if (connected) {
    outgoing.SetAddressText(target);
    return TargetResult::kOk;
  }
  DiagnosticLog("connect to %s (port %u, scheme port %u) failed: error %s", target.c_str(), port, portHint,
                DescribeSocketError(error).c_str());
  WSASetLastError(error);
  return TargetResult::kFailed;
}

TargetResult GatewayServer::IsPermittedTarget(const std::string& host, unsigned port, bool mustResolve,
                                              SocketAddress* checked) const {
  return IsPermittedTarget(*settings_.Current(), host, port, mustResolve, checked);
}

TargetResult GatewayServer::IsPermittedTarget(const RequestSettings& settings, const std::string& host, unsigned port,
                                              bool mustResolve, SocketAddress* checked) const {
  // No host named: the request goes to Connection\wwwServerAddress, which ConnectOut checks.
  if (host.empty() && checked == nullptr) return TargetResult::kOk;
  SocketAddress address;
  if (const TargetResult result = CheckTarget(settings, host, port, false, mustResolve, &address);
      result != TargetResult::kOk)
    return result;
  if (checked != nullptr) *checked = address;
  return TargetResult::kOk;
}

bool GatewayServer::IsUpstreamProxyHere(const RequestSettings& settings) const {
  std::vector<SocketAddress> addresses;
  bool invalid = false;
  // A proxy address that does not resolve is treated as here: its connection fails anyway.
  if (!ResolveDestination(settings.proxyAddress, addresses, invalid)) return true;
  for (const SocketAddress& address : addresses) {
    if (IsThisMachineAddress(address)) return true;
  }
  return false;
}

TargetResult GatewayServer::CheckTarget(const RequestSettings& settings, const std::string& host, unsigned port,
                                        bool configuredProxy, bool mustResolve, SocketAddress* checked) const {
  port &= 0xFFFFu;
  // The addresses of this thread's last check, overwritten: a check allocates nothing for them
  // once its thread has checked a host.
  thread_local std::vector<SocketAddress> addresses;
  bool invalid = false;
  if (!ResolveDestination(host, addresses, invalid)) {
    const int error = WSAGetLastError();
    if (invalid) {
      DiagnosticLog("refused a request for %s port %u: no valid host", host.c_str(), port);
      return TargetResult::kForbidden;
    }
    // A name a remote upstream proxy may know though this computer does not goes on unchecked.
    // A proxy on this computer looks the name up again where the gateway just failed to, and a
    // second answer (a slow name server's, or one that changed) could lead it to this computer's
    // loopback: through it, a name must resolve here.
    if (!mustResolve && !IsUpstreamProxyHere(settings)) return TargetResult::kOk;
    DiagnosticLog("connect to %s failed: error %s", host.c_str(), DescribeSocketError(error).c_str());
    WSASetLastError(error);
    return TargetResult::kFailed;
  }
  DestinationRules rules;
  rules.exemptFromLoopback = configuredProxy;
  rules.ownPorts = listeningPorts_;
  rules.isThisMachine = IsThisMachineAddress;
  if (settings.allowLocalTargetsUnread) {
    DiagnosticLog("refused a request for %s port %u: Connection\\allowLocalTargets could not be read", host.c_str(),
                  port);
    return TargetResult::kForbidden;
  }
  rules.allowLocalTargets = settings.allowLocalTargets;
  const DestinationVerdict verdict = CheckDestination(addresses, port, rules);
  if (verdict != DestinationVerdict::kAllowed) {
    DiagnosticLog("refused a request for %s port %u (%s): %s", host.c_str(), port,
                  FormatHostAddress(addresses.front()).c_str(), DescribeVerdict(verdict));
    return TargetResult::kForbidden;
  }
  if (checked != nullptr) {
    *checked = addresses.front();
    checked->port = port;
  }
  return TargetResult::kOk;
}
