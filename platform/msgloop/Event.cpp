/*
 * Keeps one flag under a mutex and wakes waiters through a condition variable, checking the flag
 * again after each wake.
 */
#include "platform/msgloop/Event.h"

#include <chrono>

Event::Event(bool manualReset, bool initiallySignalled) : manualReset_(manualReset), state_(initiallySignalled) {}

void Event::Set() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = true;
  }
  if (manualReset_) {
    signalled_.notify_all();
  } else {
    signalled_.notify_one();
  }
}

void Event::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = false;
}

bool Event::Wait(DWORD milliseconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto signalled = [this] { return state_; };
  if (milliseconds == INFINITE) {
    signalled_.wait(lock, signalled);
  } else if (!signalled_.wait_for(lock, std::chrono::milliseconds(milliseconds), signalled)) {
    return false;
  }
  // The lock is still held, so one Set releases one automatic-reset waiter even when several wake.
  if (!manualReset_) state_ = false;
  return true;
}
