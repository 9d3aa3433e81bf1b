/*
 * Relays bytes through a kernel pipe: Fill adds what it splices in to pending_, and both drains
 * subtract what they splice out, so pending_ bounds each outgoing splice.
 */
#include "platform/asyncsocket/SocketPipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/msgloop/WsaErrors.h"

SocketPipe::~SocketPipe() {
  if (readFd_ >= 0) close(readFd_);
  if (writeFd_ >= 0) close(writeFd_);
}

bool SocketPipe::Open(int capacity) {
  // An open pipe is kept with its bytes, and the new capacity is ignored.
  if (IsOpen()) return true;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    WSASetLastError(WsaErrorFromErrno(errno));
    return false;
  }
  readFd_ = fds[0];
  writeFd_ = fds[1];
  // Best effort: the default size only makes the calls smaller.
  fcntl(writeFd_, F_SETPIPE_SZ, capacity);
  return true;
}

int SocketPipe::Fill(CAsyncSocket& from, int length) {
  const int n = from.SpliceInto(writeFd_, length);
  if (n > 0) pending_ += n;
  return n;
}

bool SocketPipe::Drain(CAsyncSocket& to) {
  while (pending_ > 0) {
    const int n = to.SpliceFrom(readFd_, pending_);
    if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) continue;
    // A result of 0 counts as failure too; the unsent bytes stay in pending_.
    if (n <= 0) return false;
    pending_ -= n;
  }
  return true;
}

int SocketPipe::DrainSome(CAsyncSocket& to) {
  if (pending_ <= 0) return 0;
  const int n = to.SpliceFrom(readFd_, pending_);
  if (n > 0) pending_ -= n;
  return n;
}
