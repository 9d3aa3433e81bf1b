// Worker threads with a modest stack. An exception leaving the body ends the body only.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer builds need several times the stack of a plain build.
inline constexpr std::size_t kWorkerStackSize = 1024 * 1024;
#else
inline constexpr std::size_t kWorkerStackSize = 256 * 1024;
#endif

// Starts a detached thread running the body; false (with the last error set) when it cannot.
// The gateway serves its connections on a WorkerPool it owns and joins instead.
bool StartDetachedThread(std::function<void()> body, std::size_t stackSize = kWorkerStackSize);

// Marks the calling thread as throughput work (SCHED_BATCH): on a busy machine, a worker woken by
// its peer's bytes waits for the running thread's turn instead of preempting it. A worker serves
// one connection at a time, and preempting the browser or the server that has just woken it costs
// two more switches for every wake; its own turn is no shorter. Nothing else changes if the
// system refuses.
void PreferThroughputScheduling();

// A thread the starter waits for (the tunnel's relay thread). The destructor joins.
class JoinableThread {
 public:
  JoinableThread() = default;
  ~JoinableThread();
  JoinableThread(const JoinableThread&) = delete;
  JoinableThread& operator=(const JoinableThread&) = delete;

  bool Start(std::function<void()> body, std::size_t stackSize = kWorkerStackSize);
  bool Joinable() const { return started_; }
  // True once the body has returned (the thread may still be finishing).
  bool Finished() const { return finished_ && finished_->load(std::memory_order_acquire); }
  void Join();

 private:
  pthread_t thread_{};
  bool started_ = false;
  std::shared_ptr<std::atomic<bool>> finished_;
};
