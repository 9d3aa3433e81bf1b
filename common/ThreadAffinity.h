// Which thread an object belongs to, and the check at the entry points that must run there: the
// gateway's loop thread owns the gateway, its Internet link and the administration connections.
// The check is active in debug and sanitizer builds, where a call from another thread ends the
// program at once with the place of the call; in a release build it costs nothing.
#pragma once

#include <source_location>
#include <thread>

#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadChecks = true;
#else
inline constexpr bool kThreadChecks = false;
#endif

class ThreadAffinity {
 public:
  // Belongs to the constructing thread.
  ThreadAffinity() = default;
  bool IsOwnThread() const { return std::this_thread::get_id() == owner_; }

 private:
  std::thread::id owner_ = std::this_thread::get_id();
};

// Writes where and why to standard error and aborts.
[[noreturn]] void ThreadAffinityViolated(const std::source_location& where);

// ASSERT_ON_OWN_THREAD in the manner of Envoy's ASSERT(dispatcher.isThreadSafe()).
inline void AssertOnOwnThread(const ThreadAffinity& affinity,
                              const std::source_location& where = std::source_location::current()) {
  if constexpr (kThreadChecks) {
    if (!affinity.IsOwnThread()) ThreadAffinityViolated(where);
  }
}
