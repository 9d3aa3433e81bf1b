/*
 * Runs bodies on pthreads. Both starters wrap the body in a heap ThreadStart and pass it to
 * Launch, which hands it to RunThread; there the body runs and the finished flag, if there is one,
 * is set. A JoinableThread shares that flag with its thread and has to be joined before Start
 * accepts another body.
 */
#include "platform/asyncsocket/Thread.h"

#include <limits.h>
#include <sched.h>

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
  // Release pairs with the acquire in Finished: whoever reads true also sees what the body wrote.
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
  // pthread_attr_setstacksize rejects a size below the minimum, which would leave the default
  // stack size in force.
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
  // Given up only after pthread_create succeeded; on the earlier returns the unique_ptr still
  // frees the body.
  start.release();  // now the thread's
  if (thread != nullptr) *thread = id;
  return true;
}

}  // namespace

bool StartDetachedThread(std::function<void()> body, std::size_t stackSize) {
  auto start = std::make_unique<ThreadStart>();
  start->body = std::move(body);
  return Launch(std::move(start), stackSize, true, nullptr);
}

void PreferThroughputScheduling() {
  const sched_param parameters{};
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &parameters);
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
  // finished_ is kept, so Finished still answers true after the join.
  pthread_join(thread_, nullptr);
  started_ = false;
}
