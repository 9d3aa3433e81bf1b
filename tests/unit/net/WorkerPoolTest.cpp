// The gateway's worker pool: bodies run on reused threads, and Stop joins every thread after the
// bodies under way have ended.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "platform/asyncsocket/WorkerPool.h"

namespace {

TEST(WorkerPool, ReusesAnIdleThreadAndStopJoinsTheBodiesUnderWay) {
  WorkerPool pool;
  for (int i = 0; i < 3; ++i) {
    std::promise<std::thread::id> ran;
    ASSERT_TRUE(pool.Submit([&ran] { ran.set_value(std::this_thread::get_id()); }));
    ran.get_future().wait();
    // The thread goes idle right after its body, and the next body finds it there.
    while (pool.IdleCount() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(pool.ThreadCount(), 1u) << "one thread served the three bodies";

  std::promise<void> started;
  std::promise<void> release;
  std::atomic<bool> ended{false};
  ASSERT_TRUE(pool.Submit([&] {
    started.set_value();
    release.get_future().wait();
    ended = true;
  }));
  started.get_future().wait();
  std::thread stopper([&pool] { pool.Stop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(ended) << "Stop waits for the body";
  release.set_value();
  stopper.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(pool.ThreadCount(), 0u) << "every thread joined";
  EXPECT_FALSE(pool.Submit([] {})) << "a stopped pool takes no body";
}

TEST(WorkerPool, WorkersRunAsThroughputWorkAndTheCallerKeepsItsPolicy) {
  // A worker woken by its peer's bytes must not preempt the peer that woke it; the thread that
  // submits (the service loop) keeps the ordinary policy.
  const int callerPolicy = sched_getscheduler(0);
  WorkerPool pool;
  std::promise<int> policy;
  ASSERT_TRUE(pool.Submit([&policy] { policy.set_value(sched_getscheduler(0)); }));
  EXPECT_EQ(policy.get_future().get(), SCHED_BATCH);
  EXPECT_EQ(sched_getscheduler(0), callerPolicy);
  pool.Stop();
}

TEST(WorkerPool, BodiesRunAtOnceOnAsManyThreadsAsAreBusy) {
  WorkerPool pool;
  constexpr int kBodies = 8;
  std::atomic<int> waiting{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < kBodies; ++i) {
    ASSERT_TRUE(pool.Submit([&waiting, released] {
      ++waiting;
      released.wait();
    }));
  }
  while (waiting < kBodies) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(pool.ThreadCount(), static_cast<std::size_t>(kBodies));
  release.set_value();
  pool.Stop();
  EXPECT_EQ(pool.ThreadCount(), 0u);
}

// A listener for accepting threads: connections queued by the test, taken in turn; each served
// until the test releases them.
class FakeListener {
 public:
  void Connect(int count) {
    const std::lock_guard guard(lock_);
    queued_ += count;
    ready_.notify_all();
  }
  void Close() {
    const std::lock_guard guard(lock_);
    closed_ = true;
    ready_.notify_all();
  }
  void Release() {
    const std::lock_guard guard(lock_);
    released_ = true;
    ready_.notify_all();
  }
  void Hold() {
    const std::lock_guard guard(lock_);
    released_ = false;
  }
  WorkerPool::Turn Turn(const std::function<void()>& taken) {
    std::unique_lock guard(lock_);
    ++waiting_;
    ready_.wait(guard, [this] { return closed_ || queued_ > 0; });
    --waiting_;
    if (closed_) return WorkerPool::Turn::kEnd;
    --queued_;
    guard.unlock();
    taken();
    guard.lock();
    ++serving_;
    ready_.wait(guard, [this] { return released_; });
    --serving_;
    ++served_;
    return WorkerPool::Turn::kServed;
  }
  // Waits until the condition holds of (waiting in the turn, serving, served).
  template <typename Condition>
  void WaitUntil(Condition condition) {
    for (;;) {
      {
        const std::lock_guard guard(lock_);
        if (condition(waiting_, serving_, served_)) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  int queued_ = 0, waiting_ = 0, serving_ = 0, served_ = 0;
  bool closed_ = false, released_ = false;
};

TEST(WorkerPool, AcceptingThreadsServeEveryConnectionAtOnceAndStopJoinsThemOnceTheListenerCloses) {
  WorkerPool pool;
  FakeListener listener;
  ASSERT_TRUE(pool.StartAccepting([&listener](const std::function<void()>& taken) { return listener.Turn(taken); }));
  constexpr int kConnections = 20;
  for (int round = 1; round <= 2; ++round) {
    // Every connection is taken while the others are still served: the pool grows (the second
    // round wakes the threads parked after the first).
    listener.Hold();
    listener.Connect(kConnections);
    listener.WaitUntil([](int waiting, int serving, int) { return serving == kConnections && waiting >= 1; });
    listener.Release();
    listener.WaitUntil([round](int, int, int served) { return served == round * kConnections; });
    // The threads come back; a few wait in accept, the rest are parked.
    listener.WaitUntil([](int waiting, int serving, int) { return serving == 0 && waiting >= 1; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    listener.WaitUntil([](int waiting, int, int) { return waiting <= static_cast<int>(WorkerPool::kAccepting); });
    EXPECT_GE(pool.ThreadCount(), static_cast<std::size_t>(kConnections));
  }
  listener.Close();
  pool.Stop();
  EXPECT_EQ(pool.ThreadCount(), 0u) << "every thread joined, parked or accepting";
}

}  // namespace
