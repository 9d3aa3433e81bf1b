// The threads that serve the browser connections, one body after another. A thread is kept for a
// while after its body has ended and given the next body: every browser connection is served by
// a thread of its own, and creating and ending a thread per connection costs more than serving a
// small request (the kernel flushes every CPU's address translations when an ending thread hands
// its stack back). The pool belongs to its owner (the gateway), which stops it: Stop refuses new
// bodies and joins every thread, so no worker outlives what it serves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/asyncsocket/Thread.h"

class WorkerPool {
 public:
  static constexpr auto kLinger = std::chrono::seconds(30);

  WorkerPool() = default;
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs the body on an idle worker, or on a new one; false once stopped, or when no thread can
  // be made (the last error set).
  bool Submit(std::function<void()> body);
  // Refuses new bodies, ends the idle workers and joins every thread; the bodies under way run
  // to their end first (their owner closes their sockets before).
  void Stop();
  // Threads not yet joined (idle, busy or just ending).
  std::size_t ThreadCount() const;
  // Threads waiting for a body.
  std::size_t IdleCount() const;

 private:
  // One thread: its wake-up and the body handed to it.
  struct Worker {
    std::mutex mutex;
    std::condition_variable wake;
    std::function<void()> body;
    bool given = false;
    bool stop = false;
    bool ended = false;  // the thread has left Serve (guarded by the pool's mutex)
    JoinableThread thread;
  };

  void Serve(Worker& self, std::function<void()> body);
  // Joins the threads that ended after lingering.
  void JoinEnded();

  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::vector<Worker*> idle_;                     // the last to go idle at the back
  std::vector<std::unique_ptr<Worker>> workers_;  // every thread not yet joined
};
