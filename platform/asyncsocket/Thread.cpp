#include "platform/asyncsocket/Thread.h"

#include <limits.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <utility>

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
class WorkerPool {
 public:
  static constexpr auto kLinger = std::chrono::seconds(30);

  bool Submit(std::function<void()> body) {
    {
      std::unique_lock guard(mutex_);
      if (idle_ > queued_.size()) {
        queued_.push_back(std::move(body));
        // Woken after the unlock, so the worker does not wake only to wait for the lock.
        guard.unlock();
        wake_.notify_one();
        return true;
      }
    }
    auto start = std::make_unique<ThreadStart>();
    start->body = [this, first = std::move(body)]() mutable { Serve(std::move(first)); };
    return Launch(std::move(start), kWorkerStackSize, true, nullptr);
  }

 private:
  void Serve(std::function<void()> body) {
    for (;;) {
      RunBody(body);
      body = nullptr;  // what the body held is released before the thread waits
      std::unique_lock lock(mutex_);
      ++idle_;
      const bool more = wake_.wait_for(lock, kLinger, [this] { return !queued_.empty(); });
      --idle_;
      if (!more) return;
      body = std::move(queued_.front());
      queued_.pop_front();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queued_;
  std::size_t idle_ = 0;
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
