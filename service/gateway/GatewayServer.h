// The one central object of the gateway program. It holds the listeners and the scheme port table
// itself, and is given (GatewayContext) the parts named after what they hold, which the program
// builds before it and which outlive it: the settings, the machine accounts with their writer, the
// Internet link with its watchdog, the table of open connections and the abort token.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/ThreadAffinity.h"
#include "net/CSTSocket.h"
#include "net/DestinationCheck.h"
#include "platform/asyncsocket/WorkerPool.h"
#include "platform/msgloop/AbortToken.h"
#include "service/accesslog/AccessLog.h"
#include "service/gateway/AccountWriter.h"
#include "service/gateway/GatewayContext.h"
#include "service/gateway/InternetLink.h"
#include "service/gateway/LinkStatus.h"
#include "service/gateway/MachineAccounts.h"
#include "service/gateway/MachineInfo.h"
#include "service/gateway/OpenConnections.h"
#include "service/gateway/RequestSettings.h"
#include "service/gateway/SettingsSource.h"
#include "service/gateway/SpecialRequests.h"
#include "service/status/GatewayCounters.h"
#include "service/status/StatusSnapshot.h"

class QGAdminSocket;
class WWWSocket;

// A URL scheme with its colon ("news:") and its default port.
struct ProtocolPortPair {
  std::string protocol;
  std::int32_t port = 0;  // only the low 16 bits are used
};

class GatewayServer : public SocketOwner {
 public:
  // Made on the thread it runs on; reads and writes no registry (the program loaded the accounts).
  explicit GatewayServer(const GatewayContext& context);
  // Ends every connection, then has the account writer commit what is left (and stop).
  ~GatewayServer() override;
  GatewayServer(const GatewayServer&) = delete;
  GatewayServer& operator=(const GatewayServer&) = delete;

  // --- Listeners, connections, upstream choice ---
  // Opens the listeners; false after reporting one that cannot listen (`needListeners`: the
  // service, which stops then, says so).
  bool Start(bool needListeners = false);
  // Copies the hives once a day (the first a day after the start).
  void BackUpDaily();
  std::unique_ptr<CSTSocket> NewConnection(bool perConnectionThread) override;
  // An accepted browser connection: its machine gets an account, and it is listed as open.
  void AddConnection(CSTSocket* socket) override;
  void RemoveConnection(CSTSocket* socket) override;
  // A browser connection's thread body, on the gateway's worker pool.
  bool StartWorker(std::function<void()> body) override;
  void ForgetSocket(CSTSocket* socket) override;
  // The gateway's loop thread: created, run and destroyed there.
  const ThreadAffinity& Affinity() const { return affinity_; }
  // While fewer than Host\maxConnections (default 4096) browser connections are open, and fewer
  // than Host\maxConnectionsPerMachine (default 256) from that address: listed then, as open.
  bool AdmitConnection(CSTSocket* socket) override;
  std::size_t OpenConnectionCount() const;
  // The open browser connections of one machine (its address compared without case).
  std::size_t OpenConnectionCount(std::string_view address) const;
  // When this gateway object was made.
  Time StartTime() const { return startTime_; }
  // The settings as they stand now: the snapshot a request takes at its start.
  std::shared_ptr<const RequestSettings> CurrentSettings() const { return settings_.Current(); }
  // True when the request must go to the upstream proxy; host and port then name the proxy.
  // The form with the request's settings is the request path's; the other takes them now.
  bool ChooseUpstream(const RequestSettings& settings, std::string& host, std::uint16_t& port) const;
  bool ChooseUpstream(std::string& host, std::uint16_t& port) const;
  // Never to one of the gateway's own listening ports on this machine, nor (unless
  // Connection\allowLocalTargets is set) to loopback; such a target is kForbidden, without a
  // connection being opened. The upstream proxy the operator configured is exempt from the
  // loopback rule.
  TargetResult ConnectOut(const RequestSettings& settings, CSTSocket& outgoing, const std::string& host, bool blocking,
                          unsigned port, unsigned portHint);
  TargetResult ConnectOut(CSTSocket& outgoing, const std::string& host, bool blocking, unsigned port,
                          unsigned portHint);
  // Whether a browser's request may go to host:port: the rule of ConnectOut, without
  // connecting. The host is resolved: with mustResolve false a name that does not resolve here
  // passes (the request goes on to the upstream proxy, which may know it). `checked` gets the
  // address checked, the one to connect to.
  TargetResult IsPermittedTarget(const RequestSettings& settings, const std::string& host, unsigned port,
                                 bool mustResolve, SocketAddress* checked = nullptr) const;
  TargetResult IsPermittedTarget(const std::string& host, unsigned port, bool mustResolve,
                                 SocketAddress* checked = nullptr) const;
  // The scheme port table: every entry whose protocol equals the scheme (ignoring case) sets the
  // port, so the last one wins. False when none matches.
  bool FindSchemePort(std::string_view scheme, std::uint16_t& port) const;
  const std::string& DefaultServerAddress() const { return defaultServerAddress_; }
  void SetDefaultServerAddress(std::string address) { defaultServerAddress_ = std::move(address); }

  // --- What the operator sees ---
  // A finished browser request: counted, kept among the last ones, written to the access log
  // (the one its settings name).
  void FinishRequest(const AccessRecord& record, const RequestSettings& settings);
  // The figures of the status page and the metrics, now.
  StatusSnapshot Snapshot() const;
  // Every machine record with its time left and its open browser connections.
  std::vector<AccountRecord> AccountRecords() const;
  // --- The published status ---
  // The link, the paused state and the browsers connected now.
  LinkStatus LinkStatusNow() const;
  // Publishes it to the state file in the runtime folder when it changed (each tick, each
  // change of the link, Pause and Continue).
  void PublishStatus();
  void SetPaused(bool paused);

  // --- The parts ---
  InternetLink& Link() { return link_; }
  MachineAccounts& Accounts() { return accounts_; }
  const SpecialRequestTable& SpecialRequests() const { return specialRequests_; }
  // Fired when the gateway ends: the waits of its FTP connections take it.
  const AbortToken& Abort() const { return abort_; }

  // --- What the administration commands commit (on the account writer) ---
  // Sets the machine's expiry and commits it; `done` gets whether it was saved (if not, nothing
  // changed), on the account writer's thread.
  void SetExpiry(const std::string& address, Time expiry, std::function<void(bool)> done);
  // Stores the hourly rate; `done` as for SetExpiry.
  void SetRate(double rate, std::function<void(bool)> done);

  // What the connections ask of the parts.
  // Brings the link up and waits for it at most `waitMs` (a worker's call: the loop never waits).
  bool ConnectOnDemand(DWORD waitMs) { return link_.ConnectOnDemand(waitMs); }
  void StampActivity() { link_.StampActivity(); }
  void CheckIdle() { link_.CheckIdle(); }
  bool IsLinkUp() const { return link_.IsUp(); }
  void BeginWatch(CSTSocket* socket) override { link_.BeginWatch(socket); }
  void EndWatch(CSTSocket* socket) override { link_.EndWatch(socket); }
  bool FindMachine(const std::string& address, MachineInfo& record) const { return accounts_.Find(address, record); }
  bool EnsureMachine(const std::string& address) { return accounts_.Ensure(address); }
  std::string ListMachines() const { return accounts_.List(); }
  // The access decision on the request's settings, or on the settings now; memory only.
  bool IsAllowed(const std::string& address, const RequestSettings& settings) {
    return accounts_.IsAllowed(address, settings);
  }
  bool IsAllowed(const std::string& address) { return accounts_.IsAllowed(address, *settings_.Current()); }
  bool FindSpecialRequest(std::string_view host, std::string& fileName) const {
    return specialRequests_.Find(host, fileName);
  }

 private:
  // Closes every browser connection, every upstream being connected and every watched socket,
  // over and over, until every worker has left its connection.
  void EndConnections();
  // Whether Connection\ProxyAddress names this computer (loopback or one of its interfaces).
  bool IsUpstreamProxyHere(const RequestSettings& settings) const;
  // The destination rule on the host's addresses, resolved once; `checked` gets the first.
  TargetResult CheckTarget(const RequestSettings& settings, const std::string& host, unsigned port,
                           bool configuredProxy, bool mustResolve, SocketAddress* checked) const;

  ThreadAffinity affinity_;
  SettingsSource& settings_;
  MachineAccounts& accounts_;
  AccountWriter& writer_;
  InternetLink& link_;
  // The open connections: browsers listed here but owned by their worker threads, and every
  // socket a worker may wait on, closed at once at the end.
  OpenConnections& connections_;
  AbortToken& abort_;
  Time startTime_ = Time::GetCurrentTime();
  std::string defaultServerAddress_;
  std::unique_ptr<WWWSocket> browserListener_;
  unsigned listeningPorts_[2] = {0, 0};  // browsers', administration
  std::unique_ptr<QGAdminSocket> adminListener_;
  std::vector<ProtocolPortPair> schemePorts_;
  // Connections refused at accept since the last report (refusals_ held).
  // A connection closed for room has been reading its head this long at least: one taken a moment
  // ago most likely has its head waiting to be read, and closing it would only trade one whole
  // request for another.
  static constexpr std::uint32_t kReadingHeadBeforeRoomMs = 500;
  // How long the system holds a browser connection that has sent nothing before the accept
  // takes it anyway: one retransmitted SYN-ACK, about a second.
  static constexpr DWORD kDeferAcceptSeconds = 1;
  std::mutex refusals_;
  std::uint64_t refusedOverTotal_ = 0;
  std::uint64_t refusedOverMachine_ = 0;
  DWORD refusalsToldAt_ = 0;
  WorkerPool workers_;

  long long lastBackup_ = static_cast<long long>(std::time(nullptr));
  GatewayCounters counters_;
  AccessLog accessLog_;
  SpecialRequestTable specialRequests_;
  std::atomic<bool> paused_{false};
  LinkStatusPublisher status_;
};
