// Waiting for sockets to become ready, for callers that poll with a time limit or serve several
// sockets on one thread.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/asyncsocket/AsyncSocket.h"

int CAsyncSocket::WaitReadable(DWORD milliseconds) {
  pollfd entry{-1, POLLIN, 0};
  int result = -1;
  bool closedMeanwhile = false;
  const bool entered = CallOnDescriptor(
      [&](int fd) {
        entry.fd = fd;
        const DWORD start = GetTickCount();
        for (;;) {
          const DWORD elapsed = GetTickCount() - start;
          const int left = elapsed >= milliseconds ? 0 : static_cast<int>(milliseconds - elapsed);
          result = poll(&entry, 1, left);
          if (result >= 0 || errno != EINTR) break;
        }
      },
      closedMeanwhile);
  if (!entered) return -1;
  if (result < 0 || closedMeanwhile || (entry.revents & POLLNVAL) != 0) {
    WSASetLastError(WSAENOTSOCK);
    return -1;
  }
  return result > 0 ? 1 : 0;
}

int CAsyncSocket::WaitAny(Wait* waits, int count, DWORD milliseconds, unsigned spinMicroseconds) {
  if (count <= 0 || count > kMaxWaits) {
    WSASetLastError(WSAEINVAL);
    return -1;
  }
  // Every socket counts as in a call for the whole wait, so that a Close of another thread shuts
  // it down (which wakes the poll) instead of releasing its descriptor under it.
  pollfd entries[kMaxWaits];
  int entered = 0;
  for (; entered < count; ++entered) {
    Wait& wait = waits[entered];
    wait.readable = wait.writable = wait.hungUp = false;
    if (wait.socket == nullptr || !wait.socket->Enter()) break;
    const short events = static_cast<short>((wait.read ? POLLIN : 0) | (wait.write ? POLLOUT : 0));
    entries[entered] = pollfd{wait.socket->fd_.load(std::memory_order_relaxed), events, 0};
  }
  int result = -1;
  if (entered == count) {
    const DWORD start = GetTickCount();
    bool done = false;  // ready, timed out or failed; an interrupted poll is repeated
    if (spinMicroseconds > 0) {
      const auto spin = milliseconds == kWaitForever
                            ? spinMicroseconds
                            : std::min<unsigned long long>(spinMicroseconds, milliseconds * 1000ULL);
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(spin);
      do {
        result = poll(entries, static_cast<nfds_t>(count), 0);
        done = result > 0 || (result < 0 && errno != EINTR);
      } while (!done && std::chrono::steady_clock::now() < until);
    }
    while (!done) {
      int left = -1;
      if (milliseconds != kWaitForever) {
        const DWORD elapsed = GetTickCount() - start;
        left = elapsed >= milliseconds ? 0 : static_cast<int>(milliseconds - elapsed);
      }
      result = poll(entries, static_cast<nfds_t>(count), left);
      done = result >= 0 || errno != EINTR;
    }
  }
  bool failed = entered < count || result < 0;
  for (int i = 0; i < entered; ++i) {
    Wait& wait = waits[i];
    const short found = entries[i].revents;
    if ((wait.socket->state_.load(std::memory_order_acquire) & kClosedBit) != 0 || (found & POLLNVAL) != 0)
      failed = true;
    // The peer's close and an error are for the next receive or send to tell.
    wait.readable = wait.read && (found & (POLLIN | POLLHUP | POLLERR)) != 0;
    wait.writable = wait.write && (found & (POLLOUT | POLLHUP | POLLERR)) != 0;
    wait.hungUp = (found & (POLLHUP | POLLERR)) != 0;
    wait.socket->Leave();
  }
  if (failed) {
    WSASetLastError(WSAENOTSOCK);
    return -1;
  }
  return result > 0 ? 1 : 0;
}

bool CAsyncSocket::PeerClosed() const {
  pollfd entry{-1, POLLRDHUP, 0};
  int result = -1;
  bool closedMeanwhile = false;
  const bool entered = CallOnDescriptor(
      [&](int fd) {
        entry.fd = fd;
        do {
          result = poll(&entry, 1, 0);
        } while (result < 0 && errno == EINTR);
      },
      closedMeanwhile);
  if (!entered || closedMeanwhile || result < 0) return true;
  return (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}
