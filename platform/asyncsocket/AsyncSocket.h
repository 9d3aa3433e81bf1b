// A thin asynchronous TCP socket over a POSIX IPv4 descriptor, with notifications through the
// calling thread's message loop and Windows Sockets error codes in the thread's last error.
#pragma once

#include <netinet/in.h>   // IPPROTO_TCP
#include <netinet/tcp.h>  // TCP_NODELAY
#include <sys/ioctl.h>    // FIONBIO, FIONREAD
#include <sys/socket.h>   // SOL_SOCKET, SO_REUSEADDR

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/msgloop/MessageLoop.h"
#include "platform/wintypes.h"

// A peer or local address and its port: IPv4 as four octets in network order, or, with ipv6
// set, IPv6 as sixteen (octets6; octets then stays 0.0.0.0).
struct SocketAddress {
  BYTE octets[4] = {0, 0, 0, 0};
  UINT port = 0;
  bool ipv6 = false;
  BYTE octets6[16] = {};
};

class CAsyncSocket : public SocketNotify {
 public:
  CAsyncSocket() = default;
  // Closes an open socket and leaves the calling thread's socket table.
  ~CAsyncSocket() override;
  CAsyncSocket(const CAsyncSocket&) = delete;
  CAsyncSocket& operator=(const CAsyncSocket&) = delete;

  // The descriptor, INVALID_SOCKET when none is open (from the moment Close is called).
  SOCKET Handle() const { return handle_.load(std::memory_order_acquire); }

  // An IPv4 stream socket, non-blocking, attached to the calling thread's table and selected for
  // the events (0: blocking, no notifications).
  BOOL Socket(long events = FD_ALL_EVENTS);
  // Socket then Bind.
  BOOL Create(UINT port = 0, long events = FD_ALL_EVENTS, std::string_view address = {});
  // An empty address binds every local address; otherwise dotted IPv4 or a name.
  BOOL Bind(UINT port, std::string_view address = {});
  // Binds the local address of a socket that is about to connect and leaves its port to the
  // connect (IP_BIND_ADDRESS_NO_PORT). A port taken at bind time must be unique against every
  // socket of the machine, and the system's search for one grows with the connections lately
  // closed; a connect picks a port unique for its destination only. GetSockName tells the port
  // once Connect has been called.
  BOOL BindAddressOnly(std::string_view address);
  BOOL Listen(int backlog = 5);
  // A listener whose peers always speak first: a connection is handed to accept only once its
  // first bytes have arrived (TCP_DEFER_ACCEPT), or, for one that sends nothing, after about
  // `seconds` (the system then retransmits its SYN-ACK, and the peer's answer completes it). Until
  // then the connection is the system's alone: no descriptor, no accept, no wake-up.
  BOOL DeferAcceptUntilData(DWORD seconds);
  // Resolves the host (dotted or by name). Non-blocking: fails with WSAEWOULDBLOCK while the
  // connect is under way and OnConnect follows; blocking: waits for the outcome. An IPv6 literal
  // ("::1") is connected over IPv6, for a socket without selected notifications only.
  BOOL Connect(std::string_view host, UINT port);
  // Accepts into a closed socket object, which is attached to the calling thread's table with all
  // events selected (non-blocking).
  virtual BOOL Accept(CAsyncSocket& into, SocketAddress* peer = nullptr);
  // The two halves of Accept, for a caller that makes the object only for a connection that is
  // there: the next waiting connection's descriptor (blocking when asked, so that a thread that
  // serves it blocking changes no mode), or INVALID_SOCKET with the last error set (WSAEWOULDBLOCK
  // when none is waiting on a non-blocking listener)...
  SOCKET AcceptDescriptor(SocketAddress* peer, bool blocking);
  // ...and its adoption by a closed socket object, attached to the calling thread's table with
  // the events selected (0 for a blocking descriptor). Closes the descriptor when it fails.
  BOOL AdoptAccepted(SOCKET s, long events);
  // Closes a descriptor AcceptDescriptor gave that no object will adopt.
  static void CloseAccepted(SOCKET s);
  // Any thread may close: a call blocked on the socket in another thread is woken and fails; the
  // descriptor is released once no call is using it any more. A second Close does nothing.
  virtual void Close();
  // Closes with a reset (SO_LINGER 0), so that the peer sees the connection fail and never a
  // clean end. Meant for the thread that uses the socket: only its receive is woken.
  void Abort();
  // Waits until data (or the peer's close, or an error) is ready to read: 1 ready, 0 when the
  // time ran out, -1 when the socket is closed or failed. Never longer than the time given.
  int WaitReadable(DWORD milliseconds);
  // Whether the peer has ended the connection (its close has arrived, or the connection failed),
  // or the socket is closed here; from any thread, without waiting or reading anything.
  bool PeerClosed() const;
  // What to wait for on one socket in WaitAny, and what was found.
  struct Wait {
    CAsyncSocket* socket = nullptr;
    bool read = false;      // data, the peer's close or an error to read
    bool write = false;     // room to send, or an error
    bool readable = false;  // found: a receive will not wait
    bool writable = false;  // found: a send will take bytes without waiting
    bool hungUp = false;    // found: the connection was reset or has ended both ways
  };
  // Waits until one of the sockets is ready as asked, at most that long (kWaitForever: no limit):
  // 1 when one is (the found flags tell which), 0 when the time ran out, -1 when a socket is
  // closed or failed. A Close of another thread wakes the wait, as it wakes a blocked receive.
  // With `spinMicroseconds`, the sockets are first looked at without sleeping for up to that long
  // (within the time given): what arrives meanwhile is seen without the thread going to sleep and
  // being woken, which costs tens of microseconds where the woken thread runs on another processor.
  static constexpr DWORD kWaitForever = 0xFFFFFFFF;
  static constexpr int kMaxWaits = 4;
  static int WaitAny(Wait* waits, int count, DWORD milliseconds, unsigned spinMicroseconds = 0);
  // Bytes received, 0 when the peer closed, SOCKET_ERROR with the WSA code in the last error.
  virtual int Receive(void* buffer, int length, int flags = 0);
  // Receive of what has already arrived, on a blocking socket too: SOCKET_ERROR with
  // WSAEWOULDBLOCK when nothing has. A caller that would wait for data with a limit tries this
  // first and waits only when it must: a browser's head is usually there when its thread starts.
  int ReceiveArrived(void* buffer, int length);
  // Bytes sent (possibly fewer than offered) or SOCKET_ERROR. Never raises SIGPIPE.
  virtual int Send(const void* buffer, int length, int flags = 0);
  // Receive and Send with a pipe on the far side instead of a buffer (SocketPipe): the same
  // results, waits and wake-up by a Close of another thread.
  int SpliceInto(int pipeWrite, int length);
  int SpliceFrom(int pipeRead, int length);  // never raises SIGPIPE either
  // Selects the notifications in the calling thread's loop and makes the socket non-blocking;
  // 0 cancels them (the socket stays non-blocking until FIONBIO 0).
  BOOL AsyncSelect(long events = FD_ALL_EVENTS);
  // FIONBIO (argument 0: blocking; refused with WSAEINVAL while events are selected) and
  // FIONREAD (bytes waiting).
  BOOL IOCtl(unsigned long command, DWORD* argument);
  // SO_REUSEADDR at SOL_SOCKET, TCP_NODELAY at IPPROTO_TCP.
  BOOL SetSockOpt(int option, const void* value, int length, int level = SOL_SOCKET);
  BOOL GetSockName(SocketAddress& address) const;
  BOOL GetPeerName(SocketAddress& address) const;

  // Adopts an open descriptor (the object must hold none); attaches and selects the events.
  BOOL Attach(SOCKET s, long events = FD_ALL_EVENTS);
  // Gives up the descriptor without closing it and leaves the calling thread's table.
  SOCKET Detach();
  // Maps the descriptor to this object in the calling thread's socket table.
  void AttachToCurrentThread();
  // Removes this object's entry from the calling thread's socket table.
  void DetachFromCurrentThread();
  long SelectedEvents() const { return events_.load(std::memory_order_relaxed); }
  // Bytes received and sent on this socket so far, by any of its calls; readable from any thread.
  std::int64_t BytesIn() const { return bytesIn_.load(std::memory_order_relaxed); }
  std::int64_t BytesOut() const { return bytesOut_.load(std::memory_order_relaxed); }

 private:
  // Every call on the descriptor runs between Enter and Leave, so Close can tell whether a call
  // may still be using it. Enter fails once the socket is closed.
  bool Enter() const;
  // Runs body(fd) between Enter and Leave. False, with WSAENOTSOCK, when the socket is closed;
  // otherwise true, and `closedMeanwhile` tells whether a Close of another thread came during the
  // call (which is then why a blocked call returned).
  template <typename Body>
  bool CallOnDescriptor(Body body, bool& closedMeanwhile) const;
  // CallOnDescriptor for a body that gives true or false: a false result sets the last error from
  // the errno the body left.
  template <typename Body>
  BOOL OnDescriptor(Body body) const;
  // One receive or send: `io(fd)` is retried while a signal interrupts it. A receive re-enables
  // the read notification, a send that would block asks for the write one. A receive that a Close
  // of another thread ended gives SOCKET_ERROR (WSAEINTR), not the peer's close.
  enum class Direction { kIn, kOut };
  template <typename Io>
  int Transfer(Direction direction, int length, Io io);
  // getsockname or getpeername into an IPv4 address.
  BOOL QueryAddress(int (*query)(int, sockaddr*, socklen_t*), SocketAddress& address) const;
  void Leave() const;
  // Close, waking blocked calls with shutdown(how).
  void CloseShutting(int how);
  void ReleaseDescriptor() const;
  void Rearm(long events) const;
  // nonBlocking: the descriptor's mode; fresh: made by Socket, so neither listening nor connected.
  bool Adopt(int fd, long events, bool nonBlocking, bool fresh);
  // Changes O_NONBLOCK only when the mode differs from the one last set.
  bool SetNonBlocking(int fd, bool nonBlocking) const;

  static constexpr unsigned kClosedBit = 0x80000000u;
  std::atomic<SOCKET> handle_{INVALID_SOCKET};       // what Handle() reports
  mutable std::atomic<int> fd_{-1};                  // the descriptor, until released
  mutable std::atomic<unsigned> state_{kClosedBit};  // closed bit | calls in progress
  std::atomic<long> events_{0};
  mutable std::atomic<bool> nonBlocking_{false};
  std::atomic<SOCKET> lastHandle_{INVALID_SOCKET};  // for leaving the table after a Close
  std::atomic<std::int64_t> bytesIn_{0};
  std::atomic<std::int64_t> bytesOut_{0};
};

template <typename Body>
bool CAsyncSocket::CallOnDescriptor(Body body, bool& closedMeanwhile) const {
  if (!Enter()) {
    WSASetLastError(WSAENOTSOCK);
    return false;
  }
  body(fd_.load(std::memory_order_relaxed));
  closedMeanwhile = (state_.load(std::memory_order_acquire) & kClosedBit) != 0;
  Leave();
  return true;
}
