// The gateway's Internet link: brought up on demand over the LAN or by dialling, dropped after
// the idle time, and the watchdog that closes transfers stalled longer than Host\timeout allows.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/ThreadAffinity.h"
#include "platform/ras/Ras.h"
#include "platform/wintypes.h"
#include "service/gateway/LinkStatus.h"

class CSTSocket;
class MessageLoop;
class OpenConnections;

// A state machine: down, dialling, up. The gateway's loop thread owns it: the idle check, the
// watchdog's timer and the drop run there. The dials and hang-ups run on the link's own thread,
// one after the other, so the loop never waits for Remote Access; a request that needs the link
// waits for its state on its own thread, for as long as it may. The activity stamp and the
// watches come from the workers; a watch is kept on its socket, and the watchdog looks at the
// sockets of the table of open connections it is given.
class InternetLink {
 public:
  static constexpr DWORD kWaitForever = 0xFFFFFFFFu;

  // `openConnections` tells how many browser connections are open: a dial-up link is not dropped
  // under them unless Host\ForceDisconnect says so. The watchdog watches the sockets `watched`
  // lists (it outlives the link).
  InternetLink(std::function<std::size_t()> openConnections, const OpenConnections& watched);
  // Ends every wait, lets a dial in progress end and performs the hang-ups asked for; the link
  // itself is left as it is.
  ~InternetLink();
  InternetLink(const InternetLink&) = delete;
  InternetLink& operator=(const InternetLink&) = delete;

  // Brings the link up when it is down (over the LAN at once, or by dialling Host\dialUpService
  // on the link's thread; a request that comes during a dial waits for that dial) and waits for
  // it at most `waitMs`. True when it is up; counts as activity then. From any thread, but
  // never the loop's with a wait: the loop only starts a dial (`waitMs` 0).
  bool ConnectOnDemand(DWORD waitMs = kWaitForever);
  // Ends the waits for the link and refuses new dials: the gateway is ending.
  void Stop();
  // Records traffic now, for the idle check.
  void StampActivity();
  // On a dial-up link: drops it once Host\disconnectSeconds have passed without traffic.
  void CheckIdle();
  bool DropLink();
  // Hangs up a connection the gateway dialled itself (on the link's thread); the watchdog goes on.
  void HangUpLink();

  // The watchdog's timer on the owner's loop, every 500 ms.
  bool StartWatchdogTimer();
  void StopWatchdogTimer();
  // Watched transfers: a socket whose watch lasts longer than Host\timeout × 500 ms is closed. A
  // watch is two stores on the socket, from its worker: no lock, nothing allocated.
  static void BeginWatch(CSTSocket* socket);
  static void EndWatch(CSTSocket* socket);
  // Only the sockets listed in the watched table: every socket a worker makes a watched call on is
  // listed there meanwhile.
  void CheckStalledTransfers();

  bool IsUp() const { return up_.load(std::memory_order_acquire); }
  bool IsDialling() const;
  // Seconds until the idle check hangs a dial-up link up (once no browser is connected, unless
  // Host\ForceDisconnect); -1 over the LAN or while the link is down.
  std::int64_t HangUpIn() const;
  // Dials made since the start, and how many of them failed: the link's own record.
  std::uint64_t Dials() const { return dials_.load(std::memory_order_relaxed); }
  std::uint64_t FailedDials() const { return failedDials_.load(std::memory_order_relaxed); }
  // The link's part of the published status: its state, since when, the entry and the failed
  // dials. Over the LAN the link is there whenever it is not dialled: up. The sink is called
  // after each change of them, on the thread that made it (the link's own for a dial's end).
  LinkStatus Status() const;
  // Safe while a dial runs: once it returns, the old sink is no longer called.
  void SetStatusSink(std::function<void()> sink);
  // Blocks until the link's thread has done what it was given (tests).
  void WaitForLinkThread();
  HRASCONN RasConnection() const { return rasConnection_; }
  bool FoundUp() const { return foundUp_; }

 private:
  struct DialOrder;
  void SetState(LinkState state, std::string entry);
  void RecordDialFailure(std::string entry, std::string reason);
  void NotifyStatus();
  // Starts bringing a down link up; under lock_. Reads the settings the dial needs first.
  void BeginBringingUp();
  // The LAN link, or a dial-up link whose dial succeeded: up, with the watchdog running.
  void MarkUp(const std::string& entry);
  // Runs the job on the link's thread, after those given before it.
  void RunOnLinkThread(std::function<void()> job);
  void LinkThreadBody();
  void Dial(DialOrder& order);
  // Runs the task on the owner's loop (at once when called there), unless the link has gone.
  void OnOwnerLoop(std::function<void()> task);

  ThreadAffinity affinity_;
  MessageLoop* ownerLoop_;
  // Reset at destruction, so a task posted to the loop never runs into a link that has gone.
  std::shared_ptr<int> alive_;
  const std::weak_ptr<int> aliveRef_;
  std::function<std::size_t()> openConnections_;
  std::mutex sinkLock_;  // held while the sink runs
  std::function<void()> statusSink_;
  mutable std::mutex statusLock_;
  LinkStatus status_;  // the link's fields only; guarded by statusLock_
  std::atomic<bool> up_{false};
  // Written by the link's thread before up_ is set, read by the loop once it has seen it set.
  HRASCONN rasConnection_ = 0;
  bool foundUp_ = false;
  unsigned watchdogTimer_ = 0;
  std::atomic<DWORD> lastActivity_{0};
  std::atomic<std::uint64_t> dials_{0};
  std::atomic<std::uint64_t> failedDials_{0};

  // The state machine's own: a dial under way, the link's thread and its jobs.
  mutable std::mutex lock_;
  std::condition_variable changed_;         // a dial ended, a job ended, or the link stops
  bool dialling_ = false;                   // guarded by lock_
  bool stopping_ = false;                   // guarded by lock_
  std::deque<std::function<void()>> jobs_;  // guarded by lock_
  bool jobRunning_ = false;                 // guarded by lock_
  std::thread linkThread_;

  // The watchdog closes a socket while the table holds it, so the socket is not destroyed under it.
  const OpenConnections& watched_;
};
