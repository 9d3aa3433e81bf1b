// The threads that serve the browser connections, one body after another. A thread is kept for a
// while after its body has ended and given the next body: every browser connection is served by
// a thread of its own, and creating and ending a thread per connection costs more than serving a
// small request (the kernel flushes every CPU's address translations when an ending thread hands
// its stack back). A pool may instead have its threads take their next connection themselves
// (StartAccepting): each idle thread blocks in the listener's accept, so no thread wakes another
// to hand a connection over. The pool belongs to its owner (the gateway), which stops it: Stop refuses new
// bodies and joins every thread, so no worker outlives what it serves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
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
  // What one accepting thread's turn came to.
  enum class Turn {
    kServed,  // it took a connection (and called `taken`) and served it
    kAgain,   // nothing to serve (a connection refused, a pause): it waits for the next
    kEnd,     // the listener is closed: the thread ends
  };
  // `turn` waits for one connection and serves it on the calling thread; once it has one, before
  // serving it, it calls `taken`, which makes sure another thread waits for the next (a new one
  // when every other is busy). Called once, before any thread runs; one thread waits at the
  // start. False when no thread can be made (the last error set). Stop joins them: their turn
  // must end (kEnd) once the listener is closed.
  using AcceptTurn = std::function<Turn(const std::function<void()>& taken)>;
  // Threads waiting in accept: a thread that has served goes back there while fewer wait (the
  // others park, and end after kLinger parked); one that takes a connection, leaving this few or
  // fewer, wakes another.
  static constexpr std::size_t kAccepting = 8, kAcceptingLow = 4;
  bool StartAccepting(AcceptTurn turn);
  // Refuses new bodies, ends the idle workers and joins every thread; the bodies under way run
  // to their end first (their owner closes their sockets before).
  void Stop();
  // Threads not yet joined (idle, busy or just ending).
  std::size_t ThreadCount() const;
  // Threads waiting for a body.
  std::size_t IdleCount() const;

 private:
  // One thread: its wake-up and the body handed to it. The hand-off is one atomic word and a
  // futex on it: Give publishes the body and wakes the worker only when it sleeps, and the woken
  // worker takes the body without a lock of its own, so neither side waits for the other (a
  // mutex held by the giver while it notifies would send the woken worker straight back to
  // sleep on it).
  struct Worker {
    static constexpr std::uint32_t kEmpty = 0, kSleeping = 1, kGiven = 2;
    std::atomic<std::uint32_t> state{kEmpty};
    std::function<void()> body;
    bool stop = false;   // with a null body: the end (published by the hand-off)
    bool ended = false;  // the thread has left Serve (guarded by the pool's mutex)
    JoinableThread thread;
  };

  static void Give(Worker& worker, std::function<void()> body, bool stop);
  // The next body; false when none came within kLinger (or `forever` waits without limit).
  static bool Wait(Worker& worker, std::function<void()>& body, bool forever);
  void Serve(Worker& self, std::function<void()> body);
  // One more thread waiting in the accepting turn; false when stopping or no thread can be made.
  bool StartAccepter();
  void Accept(Worker& self);
  // After a connection served: back to the accept, or parked; false when the thread ends.
  bool ReturnToAccepting(Worker& self);
  // A parked thread back to the accept, or a new one.
  void WakeAccepter();

  // Joins the threads that ended after lingering.
  void JoinEnded();
  // Marks the thread as ended, holding mutex_.
  // Lists the thread on `list` (idle_ or parked_) and waits for its next body (or its wake-up, or
  // its end) for at most kLinger; false when the thread is to end (it is marked ended then).
  bool WaitListed(Worker& self, std::vector<Worker*>& list, std::function<void()>& body);
  void MarkEnded(Worker& worker);

  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::vector<Worker*> idle_;                     // the last to go idle at the back
  std::vector<std::unique_ptr<Worker>> workers_;  // every thread not yet joined
  std::atomic<std::size_t> ended_{0};             // threads marked ended since the last join
  AcceptTurn acceptTurn_;
  std::vector<Worker*> parked_;            // accepting threads waiting to be woken, the last parked at the back
  std::atomic<std::size_t> accepting_{0};  // threads in their turn that have not taken a connection
};
