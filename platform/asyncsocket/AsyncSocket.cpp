#include "platform/asyncsocket/AsyncSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/msgloop/WsaErrors.h"

namespace {

void SetErrorFromErrno(int error) { WSASetLastError(WsaErrorFromErrno(error)); }

// Dotted IPv4 text, or a name through the resolver. An empty text is every local address.
bool ResolveIPv4(std::string_view text, in_addr& out) {
  if (text.empty()) {
    out.s_addr = htonl(INADDR_ANY);
    return true;
  }
  const std::string host(text);
  if (inet_pton(AF_INET, host.c_str(), &out) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int result = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (result != 0 || found == nullptr) {
    WSASetLastError(result != 0 ? WsaErrorFromResolver(result) : WSAHOST_NOT_FOUND);
    return false;
  }
  out = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

// Puts a fresh, unbound socket of another address family in place of fd (same number, same
// blocking mode), so the object and its thread's table keep referring to it.
bool ReplaceWithFamily(int fd, int family) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  const int fresh = socket(family, SOCK_STREAM | SOCK_CLOEXEC | ((flags & O_NONBLOCK) != 0 ? SOCK_NONBLOCK : 0), 0);
  if (fresh < 0) return false;
  const bool moved = dup3(fresh, fd, O_CLOEXEC) == fd;
  const int error = errno;
  close(fresh);
  errno = error;
  return moved;
}

void ToSocketAddress(const sockaddr_in& in, SocketAddress& out) {
  std::memcpy(out.octets, &in.sin_addr.s_addr, 4);
  out.port = ntohs(in.sin_port);
}

}  // namespace

CAsyncSocket::~CAsyncSocket() {
  Close();
  DetachFromCurrentThread();
}

// ---- descriptor lifetime ----

bool CAsyncSocket::Enter() const {
  unsigned state = state_.load(std::memory_order_acquire);
  do {
    if (state & kClosedBit) return false;
  } while (!state_.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel, std::memory_order_acquire));
  return true;
}

void CAsyncSocket::Leave() const {
  // The last call out of a closed socket releases the descriptor; exactly one thread sees this.
  if (state_.fetch_sub(1, std::memory_order_acq_rel) == (kClosedBit | 1u)) ReleaseDescriptor();
}

template <typename Body>
BOOL CAsyncSocket::OnDescriptor(Body body) const {
  bool ok = false;
  int error = 0;
  bool closedMeanwhile = false;
  if (!CallOnDescriptor(
          [&](int fd) {
            ok = body(fd);
            error = errno;
          },
          closedMeanwhile)) {
    return 0;
  }
  if (!ok) {
    SetErrorFromErrno(error);
    return 0;
  }
  return 1;
}

void CAsyncSocket::ReleaseDescriptor() const {
  const int fd = fd_.exchange(-1, std::memory_order_acq_rel);
  if (fd >= 0) close(fd);
}

bool CAsyncSocket::SetNonBlocking(int fd, bool nonBlocking) const {
  if (nonBlocking_.load(std::memory_order_relaxed) == nonBlocking) return true;
  // The status flags other than O_NONBLOCK that F_SETFL changes are never set on our sockets.
  if (fcntl(fd, F_SETFL, nonBlocking ? O_NONBLOCK : 0) != 0) return false;
  nonBlocking_.store(nonBlocking, std::memory_order_relaxed);
  return true;
}

// Takes ownership of fd whatever the outcome.
bool CAsyncSocket::Adopt(int fd, long events, bool nonBlocking, bool fresh) {
  if (state_.load(std::memory_order_acquire) != kClosedBit || fd_.load(std::memory_order_acquire) >= 0) {
    // Still open, or a call of another thread still holds the previous descriptor.
    close(fd);
    WSASetLastError(WSAEINPROGRESS);
    return false;
  }
  fd_.store(fd, std::memory_order_release);
  nonBlocking_.store(nonBlocking, std::memory_order_relaxed);
  handle_.store(fd, std::memory_order_release);
  lastHandle_.store(fd, std::memory_order_relaxed);
  state_.store(0, std::memory_order_release);
  events_.store(0, std::memory_order_relaxed);
  AttachToCurrentThread();
  // A socket just made is neither listening nor connected: the loop need not ask.
  if (fresh) MessageLoop::Current().NoteUnconnected(fd);
  if (!AsyncSelect(events)) {
    const int error = WSAGetLastError();
    Close();
    WSASetLastError(error);
    return false;
  }
  return true;
}

void CAsyncSocket::Close() { CloseShutting(SHUT_RDWR); }

void CAsyncSocket::Abort() {
  const linger abortive{1, 0};
  SetSockOpt(SO_LINGER, &abortive, sizeof abortive);
  // Only the reading half is shut down, which sends nothing: the release then resets.
  CloseShutting(SHUT_RD);
}

void CAsyncSocket::CloseShutting(int how) {
  if (!Enter()) return;  // never opened, or closed already
  const int fd = fd_.load(std::memory_order_acquire);
  if (MessageLoop* loop = MessageLoop::CurrentIfAny(); loop != nullptr && loop->LookupSocket(fd) == this)
    loop->DetachSocket(fd);
  handle_.store(INVALID_SOCKET, std::memory_order_release);
  events_.store(0, std::memory_order_relaxed);
  // Marked closed before the wake-up, so the woken call knows why it returned. This Close still
  // counts as a call, so the descriptor stays valid for the shutdown; the last call to leave
  // releases it. Without a call of another thread under way there is nobody to wake, and the
  // release alone ends the connection.
  const unsigned before = state_.fetch_or(kClosedBit, std::memory_order_acq_rel);
  if ((before & kClosedBit) == 0 && (before & ~kClosedBit) > 1) shutdown(fd, how);
  Leave();
}

void CAsyncSocket::AttachToCurrentThread() {
  const SOCKET s = Handle();
  if (s == INVALID_SOCKET) return;
  MessageLoop::Current().AttachSocket(s, this);
}

void CAsyncSocket::DetachFromCurrentThread() {
  MessageLoop* loop = MessageLoop::CurrentIfAny();
  if (loop == nullptr) return;
  // The number this object last held: entries of a closed socket go too.
  const SOCKET s = lastHandle_.load(std::memory_order_relaxed);
  if (s >= 0 && loop->LookupSocket(s) == this) loop->DetachSocket(s);
}

void CAsyncSocket::Rearm(long events) const {
  MessageLoop* loop = MessageLoop::CurrentIfAny();
  const int fd = fd_.load(std::memory_order_relaxed);
  if (loop != nullptr && loop->LookupSocket(fd) == this) loop->RearmSocket(fd, events);
}

// ---- operations ----

BOOL CAsyncSocket::Socket(long events) {
  // Made in the mode it is used in: no second call to change it.
  const bool nonBlocking = events != 0;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) {
    SetErrorFromErrno(errno);
    return 0;
  }
  return Adopt(fd, events, nonBlocking, true) ? 1 : 0;  // a failed Adopt has closed it
}

BOOL CAsyncSocket::Create(UINT port, long events, std::string_view address) {
  if (!Socket(events)) return 0;
  if (!Bind(port, address)) {
    const int error = WSAGetLastError();
    Close();
    WSASetLastError(error);
    return 0;
  }
  return 1;
}

BOOL CAsyncSocket::Attach(SOCKET s, long events) {
  if (s < 0) {
    WSASetLastError(WSAENOTSOCK);
    return 0;
  }
  const int flags = fcntl(s, F_GETFL);
  return Adopt(s, events, flags >= 0 && (flags & O_NONBLOCK) != 0, false) ? 1 : 0;
}

SOCKET CAsyncSocket::Detach() {
  if (state_.load(std::memory_order_acquire) != 0) {
    WSASetLastError(WSAENOTSOCK);  // closed, or in use by another thread's call
    return INVALID_SOCKET;
  }
  DetachFromCurrentThread();
  const int fd = fd_.exchange(-1, std::memory_order_acq_rel);
  handle_.store(INVALID_SOCKET, std::memory_order_release);
  events_.store(0, std::memory_order_relaxed);
  state_.store(kClosedBit, std::memory_order_release);
  return fd;
}

BOOL CAsyncSocket::Bind(UINT port, std::string_view address) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<std::uint16_t>(port));
  if (!ResolveIPv4(address, local.sin_addr)) return 0;
  return OnDescriptor([&](int fd) { return bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0; });
}

BOOL CAsyncSocket::BindAddressOnly(std::string_view address) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (!ResolveIPv4(address, local.sin_addr)) return 0;
  return OnDescriptor([&](int fd) {
    const int one = 1;
    return setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one) == 0 &&
           bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  });
}

BOOL CAsyncSocket::Listen(int backlog) {
  return OnDescriptor([&](int fd) {
    if (listen(fd, backlog) != 0) return false;
    Rearm(FD_ACCEPT);
    return true;
  });
}

BOOL CAsyncSocket::DeferAcceptUntilData(DWORD seconds) {
  const int value = static_cast<int>(seconds);
  return SetSockOpt(TCP_DEFER_ACCEPT, &value, sizeof value, IPPROTO_TCP);
}

BOOL CAsyncSocket::Connect(std::string_view host, UINT port) {
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<std::uint16_t>(port));
  if (host.empty()) {
    WSASetLastError(WSAEINVAL);
    return 0;
  }
  // An IPv6 literal ("::1") is connected over IPv6; every other host as IPv4.
  sockaddr_in6 remote6{};
  const std::string hostText(host);
  const bool ipv6 = inet_pton(AF_INET6, hostText.c_str(), &remote6.sin6_addr) == 1;
  if (ipv6) {
    // The socket's notifications are tied to its descriptor's registration: only a blocking
    // socket without them can take on another family.
    if (SelectedEvents() != 0) {
      WSASetLastError(WSAEINVAL);
      return 0;
    }
    remote6.sin6_family = AF_INET6;
    remote6.sin6_port = htons(static_cast<std::uint16_t>(port));
  } else if (!ResolveIPv4(host, remote.sin_addr)) {
    return 0;
  }
  int result = -1;
  int error = 0;
  bool closedMeanwhile = false;
  const bool entered = CallOnDescriptor(
      [&](int fd) {
        if (ipv6 && !ReplaceWithFamily(fd, AF_INET6)) {
          error = errno;
          return;
        }
        result = ipv6 ? connect(fd, reinterpret_cast<sockaddr*>(&remote6), sizeof remote6)
                      : connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
        error = errno;
        if (result != 0 && error == EINTR) {
          // The connect goes on in the background; wait for its outcome like a blocking call.
          pollfd p{fd, POLLOUT, 0};
          while (poll(&p, 1, -1) < 0 && errno == EINTR) {
          }
          socklen_t length = sizeof error;
          if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
          result = error == 0 ? 0 : -1;
        }
        if (result != 0 && error == EINPROGRESS) {
          if (MessageLoop* loop = MessageLoop::CurrentIfAny(); loop != nullptr && loop->LookupSocket(fd) == this)
            loop->ExpectConnect(fd);
        } else if (result == 0) {
          Rearm(FD_WRITE);
        }
      },
      closedMeanwhile);
  if (!entered) return 0;
  if (result != 0) {
    WSASetLastError(closedMeanwhile ? WSAEINTR : WsaErrorFromErrno(error));
    return 0;
  }
  return 1;
}

BOOL CAsyncSocket::Accept(CAsyncSocket& into, SocketAddress* peer) {
  if (into.Handle() != INVALID_SOCKET) {
    WSASetLastError(WSAEINVAL);
    return 0;
  }
  const SOCKET fd = AcceptDescriptor(peer, false);
  if (fd == INVALID_SOCKET) return 0;
  return into.AdoptAccepted(fd, FD_ALL_EVENTS);
}

SOCKET CAsyncSocket::AcceptDescriptor(SocketAddress* peer, bool blocking) {
  sockaddr_in remote{};
  int fd = -1;
  int error = 0;
  bool closedMeanwhile = false;
  const int flags = SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK);
  const bool entered = CallOnDescriptor(
      [&](int listener) {
        socklen_t length = sizeof remote;
        do {
          fd = accept4(listener, reinterpret_cast<sockaddr*>(&remote), &length, flags);
        } while (fd < 0 && errno == EINTR);
        error = errno;
        Rearm(FD_ACCEPT);
      },
      closedMeanwhile);
  if (!entered) return INVALID_SOCKET;
  if (fd < 0) {
    WSASetLastError(closedMeanwhile ? WSAEINTR : WsaErrorFromErrno(error));
    return INVALID_SOCKET;
  }
  if (peer != nullptr) ToSocketAddress(remote, *peer);
  return fd;
}

BOOL CAsyncSocket::AdoptAccepted(SOCKET s, long events) {
  if (Handle() != INVALID_SOCKET) {
    close(s);
    WSASetLastError(WSAEINVAL);
    return 0;
  }
  // A descriptor accepted blocking is adopted without notifications, and so without a change of
  // mode; one accepted non-blocking gets them.
  return Adopt(s, events, events != 0, false) ? 1 : 0;  // a failed Adopt has closed it
}

void CAsyncSocket::CloseAccepted(SOCKET s) {
  if (s >= 0) close(s);
}

template <typename Io>
int CAsyncSocket::Transfer(Direction direction, int length, Io io) {
  ssize_t n = -1;
  int error = 0;
  bool closedMeanwhile = false;
  const bool entered = CallOnDescriptor(
      [&](int fd) {
        do {
          n = io(fd, length < 0 ? 0 : static_cast<size_t>(length));
        } while (n < 0 && errno == EINTR);
        error = errno;
        if (direction == Direction::kIn) {
          Rearm(FD_READ | FD_OOB);  // reading re-enables the read notification
        } else if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
          Rearm(FD_WRITE);
        }
      },
      closedMeanwhile);
  if (!entered) return SOCKET_ERROR;
  if (n < 0 || (direction == Direction::kIn && n == 0 && length > 0 && closedMeanwhile)) {
    WSASetLastError(closedMeanwhile ? WSAEINTR : WsaErrorFromErrno(error));
    return SOCKET_ERROR;
  }
  (direction == Direction::kIn ? bytesIn_ : bytesOut_).fetch_add(n, std::memory_order_relaxed);
  return static_cast<int>(n);
}

int CAsyncSocket::Receive(void* buffer, int length, int flags) {
  return Transfer(Direction::kIn, length, [&](int fd, size_t size) { return recv(fd, buffer, size, flags); });
}

int CAsyncSocket::ReceiveArrived(void* buffer, int length) {
  return Transfer(Direction::kIn, length, [&](int fd, size_t size) { return recv(fd, buffer, size, MSG_DONTWAIT); });
}

int CAsyncSocket::Send(const void* buffer, int length, int flags) {
  return Transfer(Direction::kOut, length,
                  [&](int fd, size_t size) { return send(fd, buffer, size, flags | MSG_NOSIGNAL); });
}

int CAsyncSocket::SpliceInto(int pipeWrite, int length) {
  // A blocking socket waits for data like recv; the pipe is empty, so it never waits for room.
  const unsigned flags = SPLICE_F_MOVE | (nonBlocking_.load(std::memory_order_relaxed) ? SPLICE_F_NONBLOCK : 0u);
  return Transfer(Direction::kIn, length,
                  [&](int fd, size_t size) { return splice(fd, nullptr, pipeWrite, nullptr, size, flags); });
}

namespace {

// splice has no MSG_NOSIGNAL: a send into a connection whose reader went away would raise SIGPIPE
// and end the whole program. While one lasts, SIGPIPE is blocked on the calling thread, and the
// one the failed send left pending is taken back before the old mask returns.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~SigpipeHeld() {
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1 && sigismember(&previous_, SIGPIPE) == 0) {
      const timespec none{};
      sigtimedwait(&pipe_, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
};

}  // namespace

int CAsyncSocket::SpliceFrom(int pipeRead, int length) {
  const SigpipeHeld held;
  return Transfer(Direction::kOut, length,
                  [&](int fd, size_t size) { return splice(pipeRead, nullptr, fd, nullptr, size, SPLICE_F_MOVE); });
}

BOOL CAsyncSocket::AsyncSelect(long events) {
  return OnDescriptor([&](int fd) {
    MessageLoop& loop = MessageLoop::Current();
    if (loop.LookupSocket(fd) != this) loop.AttachSocket(fd, this);
    if (events != 0 && !SetNonBlocking(fd, true)) return false;
    loop.SelectSocketEvents(fd, events);
    events_.store(events & FD_ALL_EVENTS, std::memory_order_relaxed);
    return true;
  });
}

BOOL CAsyncSocket::IOCtl(unsigned long command, DWORD* argument) {
  if (argument == nullptr) {
    WSASetLastError(WSAEFAULT);
    return 0;
  }
  if (command != FIONBIO && command != FIONREAD) {
    WSASetLastError(WSAEINVAL);
    return 0;
  }
  // As with Windows Sockets, a socket with notifications selected cannot be made blocking.
  if (command == FIONBIO && *argument == 0 && events_.load(std::memory_order_relaxed) != 0) {
    WSASetLastError(WSAEINVAL);
    return 0;
  }
  return OnDescriptor([&](int fd) {
    if (command == FIONBIO) return SetNonBlocking(fd, *argument != 0);
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) != 0) return false;
    *argument = static_cast<DWORD>(waiting);
    return true;
  });
}

BOOL CAsyncSocket::SetSockOpt(int option, const void* value, int length, int level) {
  return OnDescriptor(
      [&](int fd) { return setsockopt(fd, level, option, value, static_cast<socklen_t>(length)) == 0; });
}

BOOL CAsyncSocket::QueryAddress(int (*query)(int, sockaddr*, socklen_t*), SocketAddress& address) const {
  return OnDescriptor([&](int fd) {
    sockaddr_in found{};
    socklen_t length = sizeof found;
    if (query(fd, reinterpret_cast<sockaddr*>(&found), &length) != 0) return false;
    ToSocketAddress(found, address);
    return true;
  });
}

BOOL CAsyncSocket::GetSockName(SocketAddress& address) const { return QueryAddress(getsockname, address); }

BOOL CAsyncSocket::GetPeerName(SocketAddress& address) const { return QueryAddress(getpeername, address); }
