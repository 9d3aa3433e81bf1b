// The one central object of the gateway program: the listeners, the open browser connections,
// the scheme port table, the Internet link, the machine accounts and the special requests.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "net/CSTSocket.h"
#include "platform/ras/Ras.h"
#include "service/gateway/MachineInfo.h"

class QGAdminSocket;
class WWWSocket;

// A URL scheme with its colon ("news:") and its default port.
struct ProtocolPortPair {
  std::string protocol;
  std::int32_t port = 0;  // only the low 16 bits are used
};

class GatewayServer : public SocketOwner {
 public:
  GatewayServer();
  ~GatewayServer() override;
  GatewayServer(const GatewayServer&) = delete;
  GatewayServer& operator=(const GatewayServer&) = delete;

  // --- Server: listeners, connections, upstream choice ---
  bool Start();
  std::unique_ptr<CSTSocket> NewConnection(bool perConnectionThread) override;
  void AddConnection(CSTSocket* socket) override;
  void RemoveConnection(CSTSocket* socket) override;
  std::size_t OpenConnectionCount() const;
  // True when the request must go to the upstream proxy; host and port then name the proxy.
  bool ChooseUpstream(std::string& host, std::uint16_t& port) const;
  bool ConnectOut(CSTSocket& outgoing, const std::string& host, bool blocking, unsigned port,
                  unsigned portHint);
  // The scheme port table: every entry whose protocol equals the scheme (ignoring case) sets the
  // port, so the last one wins. False when none matches.
  bool FindSchemePort(std::string_view scheme, std::uint16_t& port) const;
  const std::string& DefaultServerAddress() const { return defaultServerAddress_; }
  void SetDefaultServerAddress(std::string address) { defaultServerAddress_ = std::move(address); }

  // --- Internet link ---
  bool ConnectOnDemand();
  void StampActivity();
  void CheckIdle();
  bool DropLink();
  void HangUpLink();
  bool StartWatchdogTimer();
  void StopWatchdogTimer();
  void BeginWatch(CSTSocket* socket) override;
  void EndWatch(CSTSocket* socket) override;
  void CheckStalledTransfers();
  bool IsLinkUp() const { return linkUp_.load(std::memory_order_acquire); }
  HRASCONN RasConnection() const { return rasConnection_; }
  bool FoundUp() const { return foundUp_; }

  // --- Machine accounts and the access decision ---
  void LoadMachines();
  void SaveMachines();
  // Copies the record for the address (compared without case); false when there is none.
  bool FindMachine(const std::string& address, MachineInfo& record) const;
  bool EnsureMachine(const std::string& address) override;
  bool SetExpiry(const std::string& address, Time expiry);
  std::string ListMachines() const;
  bool IsAllowed(const std::string& address);
  // The response file of a special host: `host` as the request names it, port included
  // ("portal:8080"), compared without case.
  bool FindSpecialRequest(std::string_view host, std::string& fileName);

 private:
  MachineInfo* FindMachineLocked(const std::string& address);
  bool EnsureMachineLocked(const std::string& address);
  void SaveMachinesLocked();
  void CloseWatchedSockets();

  std::string defaultServerAddress_;
  std::unique_ptr<WWWSocket> browserListener_;
  std::vector<CSTSocket*> openConnections_;
  std::atomic<bool> linkUp_{false};
  HRASCONN rasConnection_ = 0;
  bool foundUp_ = false;
  unsigned watchdogTimer_ = 0;
  std::atomic<DWORD> lastActivity_{0};
  std::vector<MachineInfo> machines_;
  std::unique_ptr<QGAdminSocket> adminListener_;
  std::unordered_map<CSTSocket*, DWORD> watchMap_;  // guarded by the watchdog's lock
  std::vector<ProtocolPortPair> schemePorts_;

  // Serialises the machine list, its saving and the open connections. The special-request table
  // is read into lists of each request's own, so it needs no lock.
  mutable std::mutex lock_;
};

// The periodic function of the gateway: the first call creates the gateway object and starts it;
// later calls run the idle check. Always true.
bool GatewayTick();

// The process-wide gateway object; null until the first tick.
GatewayServer* TheGatewayServer();
// Deletes the gateway object (the program's exit path).
void DeleteGatewayServer();
