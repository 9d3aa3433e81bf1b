// Moves the bytes of one connection to another in blocks far larger than an endpoint's receive
// buffer: the relay of an answer and both halves of a tunnel. The first block goes through
// memory; once a relay has moved that much, the rest goes through a kernel pipe without passing
// through the process where the platform allows it. Nothing is kept before the first receive, so
// a connection that never relays costs nothing; bytes pass unchanged and in order.
#pragma once

#include <memory>

#include "net/CSTSocket.h"
#include "platform/asyncsocket/SocketPipe.h"

class BlockRelay {
 public:
  // The copying form's block: below the size at which the allocator maps memory of its own.
  static constexpr int kCopyBlock = 64 * 1024;
  static constexpr int kPipeBlock = SocketPipe::kCapacity;
  // A tunnel's far end is most often a program that has just written its bytes: moved on in
  // blocks that fit the processor's cache, they are still there when the browser's side copies
  // them out (a 1 GiB tunnel transfer ran a fifth faster than in 1 MiB blocks). An answer's body
  // keeps the large block, which keeps the browser's receives large.
  static constexpr int kTunnelBlock = 128 * 1024;

  explicit BlockRelay(int pipeBlock = kPipeBlock) : pipeBlock_(pipeBlock) {}

  // Receives what has arrived on `from`, at most one block and at most `limit` bytes (a body of
  // known length); a watched receive is registered with from's owner (the watchdog) while it
  // waits. False on a failure or when the peer closed.
  bool Receive(CSTSocket& from, bool watched, long long limit = kPipeBlock);
  // Sends everything the last receive gave to `to` (what SendSome left of it); a watched send is
  // registered with to's owner (the watchdog) while it lasts. False when the send failed.
  bool SendTo(CSTSocket& to, bool watched = false);
  // Sends what `to` takes now of the last receive, without waiting for room (a non-blocking
  // socket): false when the send failed. Pending() tells what is left.
  bool SendSome(CSTSocket& to);
  // Bytes of the last receive not sent yet by SendSome.
  int Pending() const { return length_ - sent_; }
  // Bytes the last receive gave.
  int Length() const { return length_; }
  // The last receive found the peer's clean close (rather than a failure).
  bool Closed() const { return closed_; }

 private:
  bool ReceiveCopying(CSTSocket& from, int limit);

  int pipeBlock_;
  SocketPipe pipe_;
  bool copying_ = false;  // the platform gave no pipe, or refused to move this kind of socket
  bool viaPipe_ = false;  // the last receive went into the pipe
  std::unique_ptr<char[]> block_;
  int length_ = 0;
  int sent_ = 0;  // of length_, by SendSome
  bool closed_ = false;
  long long moved_ = 0;
};
