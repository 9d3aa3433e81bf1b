// Waiting for a socket to become readable, for callers that poll with a time limit.
#include <poll.h>

#include <cerrno>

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
