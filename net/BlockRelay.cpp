#include "net/BlockRelay.h"

#include <new>

bool BlockRelay::Receive(CSTSocket& from, bool watched) {
  length_ = 0;
  SocketOwner* const owner = watched ? from.Owner() : nullptr;
  if (owner != nullptr) owner->BeginWatch(&from);
  bool received = false;
  if (!copying_ && !pipe_.IsOpen() && !pipe_.Open()) copying_ = true;
  if (!copying_) {
    const int n = pipe_.Fill(from, kPipeBlock);
    if (n == SOCKET_ERROR && WSAGetLastError() == WSAEINVAL) {
      copying_ = true;  // a socket the platform cannot move into a pipe
    } else {
      length_ = n > 0 ? n : 0;
      received = n > 0;
    }
  }
  if (copying_) received = ReceiveCopying(from);
  if (owner != nullptr) owner->EndWatch(&from);
  return received;
}

bool BlockRelay::ReceiveCopying(CSTSocket& from) {
  if (!block_) {
    block_.reset(new (std::nothrow) char[kCopyBlock]);
    if (!block_) return false;
  }
  const int n = from.Receive(block_.get(), kCopyBlock, 0);
  length_ = n > 0 ? n : 0;
  return n > 0;
}

bool BlockRelay::SendTo(CSTSocket& to) {
  if (length_ <= 0) return true;
  if (!copying_) return pipe_.Drain(to);
  return to.SendAll(block_.get(), length_, false);
}
