// One message loop per thread: timers, posted tasks, a posted quit, signals and the thread's
// socket table, all behind one epoll descriptor so that another event loop (Qt) can watch it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/wintypes.h"

using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET = -1;

// Socket notification events, with the Windows Sockets values.
inline constexpr long FD_READ = 0x01;
inline constexpr long FD_WRITE = 0x02;
inline constexpr long FD_OOB = 0x04;
inline constexpr long FD_ACCEPT = 0x08;
inline constexpr long FD_CONNECT = 0x10;
inline constexpr long FD_CLOSE = 0x20;
inline constexpr long FD_ALL_EVENTS = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;

// What the socket table delivers readiness to. The error code is 0 or a WSA code.
class SocketNotify {
 public:
  virtual ~SocketNotify() = default;
  virtual void OnReceive(int /*errorCode*/) {}
  virtual void OnSend(int /*errorCode*/) {}
  virtual void OnOutOfBandData(int /*errorCode*/) {}
  virtual void OnAccept(int /*errorCode*/) {}
  virtual void OnConnect(int /*errorCode*/) {}
  virtual void OnClose(int /*errorCode*/) {}
};

class MessageLoop {
 public:
  // The calling thread's loop, made on first use and destroyed when the thread ends.
  static MessageLoop& Current();
  // The calling thread's loop if it has one; never makes one.
  static MessageLoop* CurrentIfAny();

  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;
  ~MessageLoop();

  // The epoll descriptor: readable whenever PeekMessage would find something. The loop makes its
  // descriptors on first need (a timer, a post, a selected socket, this call): a thread that only
  // makes blocking calls keeps none.
  int Fd();

  // Periodic timer; id 0 picks a fresh id. Setting an id again restarts it with the new period
  // and callback. Periods below 10 ms count as 10 ms. Returns the id, 0 on failure.
  UINT SetTimer(UINT id, UINT milliseconds, std::function<void(UINT)> callback);
  bool KillTimer(UINT id);

  // The next PumpMessage after the queued messages reports the quit (Run returns exitCode).
  void PostQuitMessage(int exitCode);
  // Runs the task on this loop's thread; callable from any thread.
  void Post(std::function<void()> task);

  // True when a message is ready; neither blocks nor removes it.
  bool PeekMessage();
  // Waits for one message and dispatches it; false when the message was the quit.
  bool PumpMessage();
  // Pumps until the quit; returns its exit code.
  int Run();
  // The exit code of the last quit posted (for a loop that pumps by itself).
  int QuitCode() const { return quitCode_; }

  // Turns the given signals into calls of the handler on this loop's thread (signalfd). The
  // signals are blocked in the calling thread, and threads started later inherit that; they stay
  // blocked after UnwatchSignals, so a late signal is left pending rather than ending the process.
  // One watch per process.
  bool WatchSignals(std::initializer_list<int> signals, std::function<void(int)> handler);
  void UnwatchSignals();

  // The thread's socket table. Readiness of an attached socket whose events are selected is
  // delivered to its object on this thread, with Windows Sockets re-enabling: after OnReceive no
  // further FD_READ until the socket is read again (RearmSocket), FD_ACCEPT likewise after an
  // accept, FD_WRITE once after connect/accept and then only after a send that would block,
  // FD_CONNECT and FD_CLOSE once. The peer's close (end of stream, reset) is reported as
  // FD_CLOSE once the data before it has been offered as FD_READ; an end of stream alone gives
  // no FD_READ. A null object, or a removed entry, stops delivery.
  // Another event loop watching Fd() drains with: while (PeekMessage()) PumpMessage();
  void AttachSocket(SOCKET s, SocketNotify* object);
  void SetSocketObject(SOCKET s, SocketNotify* object);
  void DetachSocket(SOCKET s);
  SocketNotify* LookupSocket(SOCKET s) const;
  // Selects the events of an attached socket (0 cancels) and enables them all.
  bool SelectSocketEvents(SOCKET s, long events);
  long SelectedSocketEvents(SOCKET s) const;
  // Enables the given selected events again (after a receive, an accept, a send that would block).
  void RearmSocket(SOCKET s, long events);
  // A non-blocking connect is under way: FD_CONNECT (and FD_WRITE) follow when it completes.
  void ExpectConnect(SOCKET s);
  // The socket was just made: neither listening nor connected until a listen or a connect
  // (which rearm it), so the table need not ask the system.
  void NoteUnconnected(SOCKET s);

 private:
  MessageLoop();

  struct Timer {
    int fd = -1;
    std::uint64_t token = 0;
    std::function<void(UINT)> callback;
  };
  struct SocketEntry {
    SocketNotify* object = nullptr;
    long events = 0;
    long armed = 0;
    // Unconnected: known to be neither listening nor connected; Unknown: ask the system.
    enum class Role { Unknown, Unconnected, Connecting, Connected, Listening } role = Role::Unknown;
    bool closed = false;  // FD_CLOSE delivered: nothing more
    bool dirty = false;   // its interest changed while a pump was under way (see FlushInterest)
    std::uint32_t epollMask = 0;
    std::uint64_t token = 0;  // 0: not in the epoll set
  };
  struct Ready {
    std::uint64_t token;
    std::uint32_t events;
  };

  void Gather(int timeoutMs);
  void Dispatch(const Ready& ready);
  void DispatchSocket(SOCKET s, std::uint32_t events);
  void ProbeRole(SOCKET s, SocketEntry& entry);
  // While a message is pumped, changes of interest are only noted and brought to the epoll set
  // by the next Gather: a socket that is accepted, selected and handed to another thread in one
  // handler (every browser connection) then costs no epoll call at all, and a listener that is
  // disarmed and rearmed around its accept stays as it is.
  void UpdateInterest(SOCKET s, SocketEntry& entry);
  void ApplyInterest(SOCKET s, SocketEntry& entry);
  void FlushInterest();
  void RemoveInterest(SOCKET s, SocketEntry& entry);
  void DrainWake();
  // Makes the epoll and wake descriptors once; any thread may be first (Post).
  bool EnsureDescriptors();
  std::uint64_t NextToken() { return nextToken_++; }

  std::once_flag descriptorsMade_;
  int epollFd_ = -1;
  int wakeFd_ = -1;
  int signalFd_ = -1;
  std::function<void(int)> signalHandler_;
  std::uint64_t nextToken_ = 16;
  UINT nextTimerId_ = 1;
  std::map<UINT, Timer> timers_;
  std::unordered_map<std::uint64_t, UINT> timerTokens_;
  std::unordered_map<SOCKET, SocketEntry> sockets_;
  // Entries of detached sockets, used again: a worker attaches a browser's and a server's socket
  // for every request, and the table then allocates nothing.
  static constexpr std::size_t kSpareSocketNodes = 8;
  std::vector<std::unordered_map<SOCKET, SocketEntry>::node_type> spareSocketNodes_;
  std::unordered_map<std::uint64_t, SOCKET> socketTokens_;
  std::deque<Ready> ready_;
  std::vector<SOCKET> dirty_;
  int pumping_ = 0;  // PeekMessage / PumpMessage calls under way on this thread
  bool quitPending_ = false;
  int quitCode_ = 0;
  std::deque<std::function<void()>> runnable_;  // posted tasks taken from the shared queue

  std::mutex postMutex_;
  std::vector<std::function<void()>> posted_;
};

// The calling thread's loop, in the shape of the Windows calls.
UINT SetTimer(UINT id, UINT milliseconds, std::function<void(UINT)> callback);
BOOL KillTimer(UINT id);
void PostQuitMessage(int exitCode);
BOOL PeekMessage();
BOOL PumpMessage();
