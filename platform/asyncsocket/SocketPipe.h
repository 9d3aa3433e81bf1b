// A kernel pipe between two sockets: bytes received from one socket are moved into the pipe and
// from the pipe to the other socket without being copied through the process (splice). A relay
// that moves much data uses one; when the platform refuses, the caller copies instead.
#pragma once

#include "platform/asyncsocket/AsyncSocket.h"

class SocketPipe {
 public:
  // Larger than the default pipe so that one call moves what a fast sender has queued.
  static constexpr int kCapacity = 1 << 20;

  SocketPipe() = default;
  ~SocketPipe();
  SocketPipe(const SocketPipe&) = delete;
  SocketPipe& operator=(const SocketPipe&) = delete;

  // Makes the pipe, asking for `capacity` bytes of room; false (last error set) when the platform
  // has none to give.
  bool Open(int capacity = kCapacity);
  bool IsOpen() const { return readFd_ >= 0; }
  // Bytes in the pipe that have not gone out yet.
  int Pending() const { return pending_; }

  // Moves what has arrived on the socket into the pipe, at most `length` bytes, waiting like a
  // receive. The result as CAsyncSocket::Receive gives it: bytes, 0 when the peer closed,
  // SOCKET_ERROR (a Close from another thread: WSAEINTR).
  int Fill(CAsyncSocket& from, int length);
  // Sends everything in the pipe to the socket, waiting like a send (a non-blocking socket is
  // retried at once while it would block). False when it failed.
  bool Drain(CAsyncSocket& to);
  // One send of what the pipe holds, as much as the socket takes now: bytes sent, or
  // SOCKET_ERROR (WSAEWOULDBLOCK from a non-blocking socket that has no room).
  int DrainSome(CAsyncSocket& to);

 private:
  int readFd_ = -1;
  int writeFd_ = -1;
  int pending_ = 0;
};
