// The gateway's worker pool: bodies run on reused threads, and Stop joins every thread after the
// bodies under way have ended.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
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

}  // namespace
