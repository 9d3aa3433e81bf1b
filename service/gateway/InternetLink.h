// The gateway's Internet link: brought up on demand over the LAN or by dialling, dropped after
// the idle time, and the watchdog that closes transfers stalled longer than Host\timeout allows.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "platform/ras/Ras.h"
#include "platform/wintypes.h"
#include "service/gateway/LinkStatus.h"

class CSTSocket;

class InternetLink {
 public:
  // `openConnections` tells how many browser connections are open: a dial-up link is not dropped
  // under them unless Host\ForceDisconnect says so.
  explicit InternetLink(std::function<std::size_t()> openConnections);
  ~InternetLink();
  InternetLink(const InternetLink&) = delete;
  InternetLink& operator=(const InternetLink&) = delete;

  // Brings the link up when it is down (over the LAN, or by dialling Host\dialUpService); true
  // when it is up. Counts as activity.
  bool ConnectOnDemand();
  // Records traffic now, for the idle check.
  void StampActivity();
  // On a dial-up link: drops it once Host\disconnectSeconds have passed without traffic.
  void CheckIdle();
  bool DropLink();
  // Hangs up a connection the gateway dialled itself; the watchdog goes on.
  void HangUpLink();

  // The watchdog's timer on the calling thread's loop, every 500 ms.
  bool StartWatchdogTimer();
  void StopWatchdogTimer();
  // Watched transfers: a socket whose watch lasts longer than Host\timeout × 500 ms is closed.
  void BeginWatch(CSTSocket* socket);
  void EndWatch(CSTSocket* socket);
  void CheckStalledTransfers();
  // Closes every watched socket and forgets them (the gateway's end).
  void CloseWatchedSockets();

  bool IsUp() const { return up_.load(std::memory_order_acquire); }
  // Seconds until the idle check hangs a dial-up link up (once no browser is connected, unless
  // Host\ForceDisconnect); -1 over the LAN or while the link is down.
  std::int64_t HangUpIn() const;
  // Dials made since the start, and how many of them failed.
  std::uint64_t Dials() const { return dials_.load(std::memory_order_relaxed); }
  std::uint64_t FailedDials() const { return failedDials_.load(std::memory_order_relaxed); }
  // The link's part of the published status: its state, since when, the entry and the failed
  // dials. The sink is called after each change of them, on the thread that made it.
  LinkStatus Status() const;
  void SetStatusSink(std::function<void()> sink) { statusSink_ = std::move(sink); }
  HRASCONN RasConnection() const { return rasConnection_; }
  bool FoundUp() const { return foundUp_; }

 private:
  void SetState(LinkState state, std::string entry);
  void RecordDialFailure(std::string entry, std::string reason);

  std::function<std::size_t()> openConnections_;
  std::function<void()> statusSink_;
  mutable std::mutex statusLock_;
  LinkStatus status_;  // the link's fields only; guarded by statusLock_
  std::atomic<bool> up_{false};
  HRASCONN rasConnection_ = 0;
  bool foundUp_ = false;
  unsigned watchdogTimer_ = 0;
  std::atomic<DWORD> lastActivity_{0};
  std::atomic<std::uint64_t> dials_{0};
  std::atomic<std::uint64_t> failedDials_{0};
  // The watchdog closes sockets while holding this lock, so a watch never ends on a socket
  // that is being closed under it.
  std::mutex watchLock_;
  std::unordered_map<CSTSocket*, DWORD> watchMap_;  // guarded by watchLock_
};
