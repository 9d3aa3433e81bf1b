// The gateway's Internet link: brought up on demand over the LAN or by dialling, dropped after
// the idle time, and the watchdog that closes transfers stalled longer than Host\timeout allows.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "common/ThreadAffinity.h"
#include "platform/ras/Ras.h"
#include "platform/wintypes.h"

class CSTSocket;

// Lives on the gateway's loop thread: the link is brought up, checked and dropped there, and the
// watchdog's timer runs there. Only the activity stamp and the watches come from the workers.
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

  bool IsUp() const { return up_.load(std::memory_order_acquire); }
  HRASCONN RasConnection() const { return rasConnection_; }
  bool FoundUp() const { return foundUp_; }

 private:
  ThreadAffinity affinity_;
  std::function<std::size_t()> openConnections_;
  std::atomic<bool> up_{false};
  HRASCONN rasConnection_ = 0;
  bool foundUp_ = false;
  unsigned watchdogTimer_ = 0;
  std::atomic<DWORD> lastActivity_{0};
  // The watchdog closes sockets while holding this lock, so a watch never ends on a socket
  // that is being closed under it.
  std::mutex watchLock_;
  std::unordered_map<CSTSocket*, DWORD> watchMap_;  // guarded by watchLock_
};
