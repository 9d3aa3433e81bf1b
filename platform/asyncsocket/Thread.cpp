#include "platform/asyncsocket/Thread.h"

#include <limits.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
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
  class Worker {
   public:
    void Give(std::function<void()> body) {
      // Notified under the lock: the worker cannot take the body, serve it and end (taking its
      // wake-up with it) before the notification is done.
      const std::lock_guard guard(mutex_);
      body_ = std::move(body);
      given_ = true;
      wake_.notify_one();
    }
    // The next body; false when none came within the time (or `forever` waits without limit).
    bool Wait(std::function<void()>& body, bool forever) {
      std::unique_lock lock(mutex_);
      const auto given = [this] { return given_; };
      if (forever) {
        wake_.wait(lock, given);
      } else if (!wake_.wait_for(lock, kLinger, given)) {
        return false;
      }
      given_ = false;
      body = std::move(body_);
      body_ = nullptr;
      return true;
    }

   private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::function<void()> body_;
    bool given_ = false;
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
