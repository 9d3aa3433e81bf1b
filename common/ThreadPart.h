// Which part of a table split for concurrent writers the calling thread writes: the same part on
// every call from one thread, and threads made one after another take consecutive parts, so with
// as many parts as busy threads each part is mostly one thread's and its lock is rarely waited for.
#pragma once

#include <atomic>
#include <cstddef>

inline std::size_t ThreadPart(std::size_t parts) {
  static std::atomic<std::size_t> next{0};
  // A number per thread; only its uniqueness matters, so relaxed is enough.
  thread_local const std::size_t number = next.fetch_add(1, std::memory_order_relaxed);
  return number % parts;
}
