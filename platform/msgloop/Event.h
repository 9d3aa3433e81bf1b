// A waitable event (the service's stop event): manual or automatic reset.
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/wintypes.h"

inline constexpr DWORD INFINITE = 0xFFFFFFFFu;

class Event {
 public:
  explicit Event(bool manualReset = true, bool initiallySignalled = false);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  // True when signalled within the time (INFINITE waits for ever), false on time-out. An
  // automatic-reset event is reset by the wait it releases.
  bool Wait(DWORD milliseconds);

 private:
  std::mutex mutex_;
  std::condition_variable signalled_;
  bool manualReset_;
  bool state_;
};
