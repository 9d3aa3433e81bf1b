#include "platform/asyncsocket/Thread.h"

#include <limits.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "platform/wintypes.h"

namespace {

struct ThreadStart {
  std::function<void()> body;
  std::shared_ptr<std::atomic<bool>> finished;
};

void* RunThread(void* argument) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
  try {
    if (start->body) start->body();
  } catch (...) {
    // A thread body reports failure by its own results; nothing may unwind past here.
  }
  if (start->finished) start->finished->store(true, std::memory_order_release);
  return nullptr;
}

bool Launch(std::unique_ptr<ThreadStart> start, std::size_t stackSize, bool detached, pthread_t* thread) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  const auto minimum = static_cast<std::size_t>(PTHREAD_STACK_MIN);
  if (stackSize < minimum) stackSize = minimum;
  pthread_attr_setstacksize(&attributes, stackSize);
  pthread_attr_setdetachstate(&attributes, detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
  pthread_t id{};
  const int result = pthread_create(&id, &attributes, RunThread, start.get());
  pthread_attr_destroy(&attributes);
  if (result != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  start.release();  // now the thread's
  if (thread != nullptr) *thread = id;
  return true;
}

void RunBody(const std::function<void()>& body) {
  try {
    if (body) body();
  } catch (...) {
    // A thread body reports failure by its own results; nothing may unwind past here.
  }
}

// Detached worker threads are kept for a while after their body has ended and given the next
// body: every browser connection is served by a thread of its own, and creating and ending a
// thread per connection costs more than serving a small request (the kernel flushes every
// CPU's address translations when an ending thread hands its stack back).
//
// Each waiting worker has a wake-up of its own, and the pool hands a body to the worker that
// went idle last: the accepting thread and the workers share only a short list, never a wait, so
// a worker waking for its connection does not queue behind the others for one lock, and the most
// recently run thread, whose stack is still in the cache, serves next.
class WorkerPool {
 public:
  static constexpr auto kLinger = std::chrono::seconds(30);

  bool Submit(std::function<void()> body) {
    Worker* idle = nullptr;
    {
      const std::lock_guard guard(mutex_);
      if (!idle_.empty()) {
        idle = idle_.back();
        idle_.pop_back();
      }
    }
    if (idle != nullptr) {
      idle->Give(std::move(body));
      return true;
    }
    auto start = std::make_unique<ThreadStart>();
    start->body = [this, first = std::move(body)]() mutable { Serve(std::move(first)); };
    return Launch(std::move(start), kWorkerStackSize, true, nullptr);
  }

 private:
  // The hand-off is one atomic word and a futex on it: Give publishes the body and wakes the worker
  // only when it sleeps, and the woken worker takes the body without a lock of its own, so neither
  // side waits for the other (a mutex held by the giver while it notifies would send the woken
  // worker straight back to sleep on it).
  class Worker {
   public:
    void Give(std::function<void()> body) {
      body_ = std::move(body);
      // A worker taken off the idle list does not end before its body came (Serve); and a wake
      // that comes late, to a word nobody sleeps on any more, does nothing.
      if (state_.exchange(kGiven, std::memory_order_acq_rel) == kSleeping) Wake(state_);
    }
    // The next body; false when none came within the time (or `forever` waits without limit).
    bool Wait(std::function<void()>& body, bool forever) {
      const auto deadline = std::chrono::steady_clock::now() + kLinger;
      for (;;) {
        std::uint32_t state = state_.load(std::memory_order_acquire);
        if (state == kGiven) break;
        if (state == kEmpty &&
            !state_.compare_exchange_strong(state, kSleeping, std::memory_order_acq_rel, std::memory_order_acquire))
          continue;  // given meanwhile
        if (forever) {
          Sleep(state_, kSleeping, nullptr);
          continue;
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
          // Not sleeping any more; a body given from here on is seen by the next Wait.
          std::uint32_t sleeping = kSleeping;
          if (state_.compare_exchange_strong(sleeping, kEmpty, std::memory_order_acq_rel)) return false;
          continue;
        }
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec timeout{static_cast<time_t>(seconds.count()),
                               static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
        Sleep(state_, kSleeping, &timeout);
      }
      state_.store(kEmpty, std::memory_order_relaxed);
      body = std::move(body_);
      body_ = nullptr;
      return true;
    }

   private:
    static constexpr std::uint32_t kEmpty = 0, kSleeping = 1, kGiven = 2;
    static void Sleep(std::atomic<std::uint32_t>& word, std::uint32_t expected, const timespec* timeout) {
      syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
    }
    static void Wake(std::atomic<std::uint32_t>& word) {
      syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    std::atomic<std::uint32_t> state_{kEmpty};
    std::function<void()> body_;
  };

  void Serve(std::function<void()> body) {
    Worker self;
    for (;;) {
      RunBody(body);
      body = nullptr;  // what the body held is released before the thread waits
      {
        const std::lock_guard guard(mutex_);
        idle_.push_back(&self);
      }
      if (self.Wait(body, false)) continue;
      // Idle too long: the thread ends, unless Submit took it from the list meanwhile, in which
      // case its body is on the way.
      {
        const std::lock_guard guard(mutex_);
        const auto listed = std::find(idle_.begin(), idle_.end(), &self);
        if (listed != idle_.end()) {
          idle_.erase(listed);
          return;
        }
      }
      self.Wait(body, true);
    }
  }

  std::mutex mutex_;
  std::vector<Worker*> idle_;  // the last to go idle at the back
};

// Never destroyed: its threads may still be waiting while the process exits.
WorkerPool& Workers() {
  alignas(WorkerPool) static unsigned char storage[sizeof(WorkerPool)];
  static WorkerPool* const pool = ::new (storage) WorkerPool();
  return *pool;
}

}  // namespace

bool StartDetachedThread(std::function<void()> body, std::size_t stackSize) {
  if (stackSize == kWorkerStackSize) return Workers().Submit(std::move(body));
  auto start = std::make_unique<ThreadStart>();
  start->body = std::move(body);
  return Launch(std::move(start), stackSize, true, nullptr);
}

JoinableThread::~JoinableThread() { Join(); }

bool JoinableThread::Start(std::function<void()> body, std::size_t stackSize) {
  if (started_) return false;
  auto start = std::make_unique<ThreadStart>();
  start->body = std::move(body);
  finished_ = std::make_shared<std::atomic<bool>>(false);
  start->finished = finished_;
  started_ = Launch(std::move(start), stackSize, false, &thread_);
  if (!started_) finished_.reset();
  return started_;
}

void JoinableThread::Join() {
  if (!started_) return;
  pthread_join(thread_, nullptr);
  started_ = false;
}
