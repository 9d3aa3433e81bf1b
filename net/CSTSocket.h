// The base of every TCP endpoint of the gateway: listeners, browser connections, upstream
// connections (a plain CSTSocket) and administration connections. Adds to the asynchronous socket an owner, a fixed
// receive buffer, event-mode or per-connection-thread serving, the retrying and halving send,
// and watched transfers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/SocketOwner.h"
#include "platform/asyncsocket/AsyncSocket.h"
#include "platform/asyncsocket/WorkerPool.h"

struct OpenMachine;

class CSTSocket : public CAsyncSocket {
 public:
  static constexpr int kBufferSize = 4096;
  static constexpr int kMaxReceive = kBufferSize - 1;
  // Winsock's old limit of 5 pending connections refused the sixth at once. Linux instead drops
  // the handshake and retries it a second later, so a burst of browsers (one page opens several
  // connections) would wait a second each: the listeners queue as many as the system allows.
  static constexpr int kListenBacklog = 4096;

  CSTSocket(SocketOwner* owner, bool perConnectionThread);
  ~CSTSocket() override;
  CSTSocket(const CSTSocket&) = delete;
  CSTSocket& operator=(const CSTSocket&) = delete;

  // Notifications from the thread's message loop.
  void OnReceive(int errorCode) override;
  void OnAccept(int errorCode) override;
  void OnConnect(int errorCode) override;

  // Activity bookkeeping and the operations derived classes give bodies of their own.
  virtual bool MarkOutgoingActive();
  // Base: active 1, outgoing 0. A derived version that does more keeps this bookkeeping.
  virtual bool ServeConnection();
  virtual void DeactivateAndClose();
  virtual void Deactivate();
  // Creates the endpoint with NewSocket(true), accepts into it, writes its address text and hands
  // it to the owner (AddConnection). Null on failure.
  virtual std::unique_ptr<CSTSocket> AcceptConnection();
  // The port to listen on, or to connect to when none is given (`port` the scheme's). Base: the
  // scheme's port; a listener without a port of its own takes any free one.
  virtual unsigned GetDefaultPort(bool outgoing, unsigned port);
  virtual bool ReceiveOutgoing(int& count);
  virtual bool ReceiveIncoming(int& count);
  // Base: the owner's connection factory.
  virtual std::unique_ptr<CSTSocket> NewSocket(bool perConnectionThread);

  bool OpenSocket(std::string_view localAddress, unsigned port);
  bool StartConnect(std::string_view host, unsigned port);
  bool ConnectTo(std::string_view host, std::string_view localAddress, bool blocking, unsigned port,
                 unsigned schemePort);
  bool OpenListener(std::string_view localAddress);
  // A listener that cannot accept now (no descriptor left) pauses for kAcceptPauseMs instead of
  // being woken again at once. True when a connection was taken, served or refused by the owner.
  bool AcceptAndServe();
  static constexpr unsigned kAcceptPauseMs = 100;
  // A listener of connections served on threads of their own, whose threads take the connections
  // themselves (WorkerPool::StartAccepting with AcceptAndServeHere): no notifications on the
  // loop, blocking accepts.
  bool AcceptOnServingThreads();
  // At the end: the connections already waiting are taken (as AcceptConnection takes them, so the
  // owner knows of them) and reset, without waiting for more.
  void TakeWaitingConnections();
  // One accepting thread's turn: waits for the next connection, admits it as AcceptConnection
  // does and serves it on the calling thread, as ConnectionThread does.
  WorkerPool::Turn AcceptAndServeHere(const std::function<void()>& taken);
  static constexpr int kAcceptsPerWake = 32;
  // At most 4095 bytes into the buffer, then a zero byte. count = what Receive returned.
  bool ReceiveIntoBuffer(int& count);
  bool ReceiveChunk(int& count, bool watched);
  // One receive into the buffer, a watched one registered with the owner (the watchdog) while it
  // waits: true when bytes came (ReceivedLength()), false at the peer's close or on a failure.
  // The plain receive of the request path, which no derived class changes.
  bool ReceiveBytes(bool watched);
  // What has already arrived, without waiting: 1 when bytes came (ReceivedLength()), 0 when
  // none has yet, -1 at the peer's close or on a failure.
  int ReceiveArrivedBytes();
  // Sends, retrying at once while the call would block; a failed send is retried as two halves.
  // A short send on a blocking socket is completed.
  bool SendAll(const char* bytes, int length, bool watched);

  // Maps the endpoint's socket in the calling thread's socket table (the window flag is kept
  // for the Windows shape of the call: the thread's message loop needs no window).
  static void AttachToThread(CSTSocket* endpoint, bool createWindow);
  // Worker-thread body of a per-connection-thread endpoint: attach, blocking mode, serve. The
  // endpoint is destroyed when its ServeConnection has returned.
  static void ConnectionThread(std::unique_ptr<CSTSocket> endpoint);

  // A browser connection is reading its request head from its accept until the head is whole
  // (or the reading failed). A gateway at its limit of connections closes such a connection, the
  // oldest first, so that one whose request is whole is served. Exactly one side ends the
  // reading: the reader (EndReadingHead, false when the gateway came first) or the gateway
  // (CloseForRoom, false when the head was done first). From any thread.
  void StartReadingHead() { headState_.store(kReadingHead, std::memory_order_release); }
  bool ReadingHead() const { return headState_.load(std::memory_order_acquire) == kReadingHead; }
  bool EndReadingHead();
  bool CloseForRoom();
  bool ClosedForRoom() const { return headState_.load(std::memory_order_acquire) == kClosedForRoom; }
  // Whether the owner's table of open connections lists the endpoint: set and cleared by the
  // table under its lock, read without it by the endpoint's own thread (the only one that takes it
  // off), so an endpoint that is not listed leaves without taking the table's lock.
  void SetListed(bool listed) { listed_.store(listed, std::memory_order_release); }
  bool Listed() const { return listed_.load(std::memory_order_acquire); }
  // Where the owner's table of open connections keeps the endpoint: its neighbours in the list of
  // the table's part that holds it, and the machine it is counted for. Only the table reads or
  // writes them, under the lock of that part.
  struct TableEntry {
    CSTSocket* previous = nullptr;
    CSTSocket* next = nullptr;
    std::size_t part = 0;
    bool browser = false;
    OpenMachine* machine = nullptr;
  };
  TableEntry& Entry() { return tableEntry_; }
  const TableEntry& Entry() const { return tableEntry_; }
  // A watched call (a send or receive that the watchdog closes when it lasts too long): its
  // start, GetTickCount(), on the endpoint itself, so a watch costs two stores. Set and cleared by
  // the thread making the call; the watchdog reads it from its own thread, while the owner's table
  // keeps the endpoint from being destroyed. Nothing else is published with it: relaxed is enough.
  void BeginWatch() {
    const DWORD now = GetTickCount();
    // 0 means no watch: a start at tick 0 is recorded a millisecond early.
    watchedSince_.store(now != 0 ? now : ~DWORD{0}, std::memory_order_relaxed);
  }
  void EndWatch() { watchedSince_.store(0, std::memory_order_relaxed); }
  // The start of the watched call under way, 0 when none is.
  DWORD WatchedSince() const { return watchedSince_.load(std::memory_order_relaxed); }
  // Ends the watch that began at `since`, for the watchdog that closes it: false when that call
  // has ended meanwhile (and maybe another begun), which is then not to be closed.
  bool TakeWatch(DWORD since) { return watchedSince_.compare_exchange_strong(since, 0, std::memory_order_relaxed); }
  // GetTickCount() at the accept.
  DWORD AcceptedAt() const { return acceptedAt_; }
  // The order of the accepts of the process (from 1), kept as the listener's threads accept at
  // once: the oldest connection is the one accepted first, whichever thread lists it first.
  std::uint64_t AcceptOrder() const { return acceptOrder_; }

  SocketOwner* Owner() const { return owner_; }
  char* Buffer() { return buffer_; }
  const char* Buffer() const { return buffer_; }
  int ReceivedLength() const { return receivedLength_; }
  bool IsActive() const { return active_; }
  bool IsOutgoing() const { return outgoing_; }
  bool PerConnectionThread() const { return perConnectionThread_; }
  const std::string& AddressText() const { return addressText_; }
  void SetAddressText(std::string text) { addressText_ = std::move(text); }
  // The number of the browser or administration connection the endpoint belongs to (an upstream
  // takes the one its thread serves), for the diagnostic log; 0 for listeners.
  unsigned ConnectionNumber() const { return connectionNumber_; }

 protected:
  // An event-mode listener keeps the connections it serves on its own thread; a connection that
  // is done asks for its release, which happens on that thread once its handler has returned.
  void KeepServedConnection(std::unique_ptr<CSTSocket> connection);
  void ReleaseServedConnection(CSTSocket* connection);
  // How many connections this event-mode listener serves now.
  std::size_t ServedCount() const { return served_.size(); }
  CSTSocket* Listener() const { return listener_; }

 private:
  SocketOwner* owner_;
  // In the object, which is made once per connection anyway. Not cleared: only the first byte and
  // what a receive writes are ever read.
  char buffer_[kBufferSize];
  int receivedLength_ = 0;
  bool active_ = false;
  bool outgoing_ = true;
  bool perConnectionThread_;
  std::string addressText_;
  unsigned connectionNumber_;
  static constexpr std::uint8_t kHeadDone = 0, kReadingHead = 1, kClosedForRoom = 2;
  std::atomic<std::uint8_t> headState_{kHeadDone};
  std::atomic<bool> listed_{false};
  TableEntry tableEntry_;
  std::atomic<DWORD> watchedSince_{0};
  DWORD acceptedAt_ = 0;
  std::uint64_t acceptOrder_ = 0;
  CSTSocket* listener_ = nullptr;  // the event-mode listener that keeps this connection
  unsigned upstreamPort_ = 0;      // local port of an outgoing connection (UpstreamPorts)
  unsigned acceptPause_ = 0;       // a listener's timer for its pauses
  bool acceptPaused_ = false;
  long pausedEvents_ = 0;                                  // the events it selects again after the pause
  static constexpr unsigned kAcceptTimerIdleMs = 3600000;  // between pauses

  void MakeAcceptPauseTimer();
  void PauseAccepting();
  void EndAcceptPause();
  std::vector<std::unique_ptr<CSTSocket>> served_;
};
