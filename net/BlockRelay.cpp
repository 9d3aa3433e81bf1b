/*
 * Each Receive fills either the heap block or the pipe, and viaPipe_ records which, so the sends
 * that follow read from the same place. length_ and sent_ describe that one receive; the next
 * Receive resets both, so everything pending must be sent first. Once copying_ is set, the relay
 * stays with memory.
 */
#include "net/BlockRelay.h"

#include <algorithm>
#include <new>

bool BlockRelay::Receive(CSTSocket& from, bool watched, long long limit) {
  length_ = 0;
  sent_ = 0;
  closed_ = false;
  // Closed() stays false here, so a used-up limit doesn't look like the peer's close.
  if (limit <= 0) return false;
  SocketOwner* const owner = watched ? from.Owner() : nullptr;
  if (owner != nullptr) owner->BeginWatch(&from);
  // A small answer fits the first block and is not worth a pipe; a large one goes through the
  // pipe once a block's worth has been moved.
  if (!copying_ && !pipe_.IsOpen() && moved_ >= kCopyBlock && !pipe_.Open(pipeBlock_)) copying_ = true;
  viaPipe_ = !copying_ && pipe_.IsOpen();
  bool received = false;
  if (viaPipe_) {
    // Clamped before the cast: a limit of 5 GiB wouldn't fit an int.
    const int n = pipe_.Fill(from, static_cast<int>(std::min<long long>(limit, pipeBlock_)));
    if (n == SOCKET_ERROR && WSAGetLastError() == WSAEINVAL) {
      copying_ = true;  // a socket the platform cannot move into a pipe
      // Lets the copying receive below run within this same call.
      viaPipe_ = false;
    } else {
      length_ = n > 0 ? n : 0;
      received = n > 0;
      closed_ = n == 0;
    }
  }
  if (!viaPipe_) received = ReceiveCopying(from, static_cast<int>(std::min<long long>(limit, kCopyBlock)));
  moved_ += length_;
  if (owner != nullptr) owner->EndWatch(&from);
  return received;
}

bool BlockRelay::ReceiveCopying(CSTSocket& from, int limit) {
  if (!block_) {
    block_.reset(new (std::nothrow) char[kCopyBlock]);
    if (!block_) return false;
  }
  const int n = from.Receive(block_.get(), limit, 0);
  length_ = n > 0 ? n : 0;
  closed_ = n == 0;
  return n > 0;
}

bool BlockRelay::SendTo(CSTSocket& to, bool watched) {
  if (Pending() <= 0) return true;
  if (!viaPipe_) {
    const bool sent = to.SendAll(block_.get() + sent_, Pending(), watched);
    if (sent) sent_ = length_;
    return sent;
  }
  SocketOwner* const owner = watched ? to.Owner() : nullptr;
  if (owner != nullptr) owner->BeginWatch(&to);
  const bool sent = pipe_.Drain(to);
  if (owner != nullptr) owner->EndWatch(&to);
  // After a failure sent_ stays put, so Pending() doesn't show what the pipe already gave up.
  if (sent) sent_ = length_;
  return sent;
}

bool BlockRelay::SendSome(CSTSocket& to) {
  if (Pending() <= 0) return true;
  const int n = viaPipe_ ? pipe_.DrainSome(to) : to.Send(block_.get() + sent_, Pending(), 0);
  // A full socket counts as success with sent_ unchanged; Pending() tells the caller to try again.
  if (n == SOCKET_ERROR) return WSAGetLastError() == WSAEWOULDBLOCK;
  sent_ += n;
  return true;
}
