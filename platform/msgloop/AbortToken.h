// A one-way signal that ends waits: once fired, its descriptor stays readable, so a poll that
// watches it beside the descriptor it waits on returns at once, now and ever after. Each gateway
// has one of its own; firing it ends that gateway's waits and no other.
#pragma once

#include <atomic>

class AbortToken {
 public:
  AbortToken();
  ~AbortToken();
  AbortToken(const AbortToken&) = delete;
  AbortToken& operator=(const AbortToken&) = delete;

  // Ends every wait that watches the token, and every later one at once.
  void Fire();
  bool Fired() const { return fired_.load(std::memory_order_acquire); }
  // Readable once fired; -1 when it could not be made (waits then end only by their time).
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::atomic<bool> fired_{false};
};
