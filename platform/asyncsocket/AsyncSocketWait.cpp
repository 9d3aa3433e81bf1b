// Waiting for a socket to become readable, for callers that poll with a time limit.
#include <poll.h>

#include <cerrno>

#include "platform/asyncsocket/AsyncSocket.h"

int CAsyncSocket::WaitReadable(DWORD milliseconds) {
  if (!Enter()) {
    WSASetLastError(WSAENOTSOCK);
    return -1;
  }
  pollfd entry{fd_.load(std::memory_order_relaxed), POLLIN, 0};
  const DWORD start = GetTickCount();
  int result;
  for (;;) {
    const DWORD elapsed = GetTickCount() - start;
    const int left = elapsed >= milliseconds ? 0 : static_cast<int>(milliseconds - elapsed);
    result = poll(&entry, 1, left);
    if (result >= 0 || errno != EINTR) break;
  }
  const bool closedMeanwhile = (state_.load(std::memory_order_acquire) & kClosedBit) != 0;
  Leave();
  if (result < 0 || closedMeanwhile || (entry.revents & POLLNVAL) != 0) {
    WSASetLastError(WSAENOTSOCK);
    return -1;
  }
  return result > 0 ? 1 : 0;
}
