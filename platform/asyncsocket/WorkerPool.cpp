#include "platform/asyncsocket/WorkerPool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <exception>

#include "platform/wintypes.h"

namespace {

void RunBody(const std::function<void()>& body) {
  try {
    if (body) body();
  } catch (...) {
    // A thread body reports failure by its own results; nothing may unwind past here.
  }
}

void Sleep(std::atomic<std::uint32_t>& word, std::uint32_t expected, const timespec* timeout) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

void Wake(std::atomic<std::uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

void WorkerPool::Give(Worker& worker, std::function<void()> body, bool stop) {
  worker.body = std::move(body);
  worker.stop = stop;
  // A worker taken off the idle list does not end before its body came (Serve); and a wake that
  // comes late, to a word nobody sleeps on any more, does nothing.
  if (worker.state.exchange(Worker::kGiven, std::memory_order_acq_rel) == Worker::kSleeping) Wake(worker.state);
}

bool WorkerPool::Wait(Worker& worker, std::function<void()>& body, bool forever) {
  const auto deadline = std::chrono::steady_clock::now() + kLinger;
  for (;;) {
    std::uint32_t state = worker.state.load(std::memory_order_acquire);
    if (state == Worker::kGiven) break;
    if (state == Worker::kEmpty &&
        !worker.state.compare_exchange_strong(state, Worker::kSleeping, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
      continue;  // given meanwhile
    }
    if (forever) {
      Sleep(worker.state, Worker::kSleeping, nullptr);
      continue;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      // Not sleeping any more; a body given from here on is seen by the next Wait.
      std::uint32_t sleeping = Worker::kSleeping;
      if (worker.state.compare_exchange_strong(sleeping, Worker::kEmpty, std::memory_order_acq_rel)) return false;
      continue;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec timeout{static_cast<time_t>(seconds.count()),
                           static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
    Sleep(worker.state, Worker::kSleeping, &timeout);
  }
  worker.state.store(Worker::kEmpty, std::memory_order_relaxed);
  body = std::move(worker.body);
  worker.body = nullptr;
  return true;
}

bool WorkerPool::Submit(std::function<void()> body) {
  JoinEnded();
  Worker* idle = nullptr;
  Worker* fresh = nullptr;
  {
    const std::lock_guard guard(mutex_);
    if (stopping_) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return false;
    }
    if (!idle_.empty()) {
      idle = idle_.back();
      idle_.pop_back();
    } else {
      workers_.push_back(std::make_unique<Worker>());
      fresh = workers_.back().get();
    }
  }
  if (idle != nullptr) {
    Give(*idle, std::move(body), false);
    return true;
  }
  if (fresh->thread.Start([this, fresh, first = std::move(body)]() mutable { Serve(*fresh, std::move(first)); })) {
    return true;
  }
  const std::lock_guard guard(mutex_);
  workers_.erase(std::find_if(workers_.begin(), workers_.end(), [fresh](const auto& w) { return w.get() == fresh; }));
  return false;
}

bool WorkerPool::StartAccepting(AcceptTurn turn) {
  acceptTurn_ = std::move(turn);
  return StartAccepter();
}

bool WorkerPool::StartAccepter() {
  JoinEnded();
  Worker* fresh = nullptr;
  {
    const std::lock_guard guard(mutex_);
    if (stopping_) return false;
    workers_.push_back(std::make_unique<Worker>());
    fresh = workers_.back().get();
  }
  accepting_.fetch_add(1, std::memory_order_acq_rel);
  if (fresh->thread.Start([this, fresh] { Accept(*fresh); })) return true;
  accepting_.fetch_sub(1, std::memory_order_acq_rel);
  const std::lock_guard guard(mutex_);
  workers_.erase(std::find_if(workers_.begin(), workers_.end(), [fresh](const auto& w) { return w.get() == fresh; }));
  return false;
}

void WorkerPool::Accept(Worker& self) {
  PreferThroughputScheduling();
  // A thread that takes a connection, leaving few others waiting in accept, wakes a parked
  // thread (or starts one): a connection never waits for a thread to be free while the pool may
  // grow. A thread that cannot be made now is tried again at the next connection taken;
  // meanwhile the busy threads come back.
  const std::function<void()> taken = [this] {
    if (accepting_.fetch_sub(1, std::memory_order_acq_rel) <= kAcceptingLow) WakeAccepter();
  };
  for (;;) {
    Turn turn = Turn::kAgain;
    try {
      turn = acceptTurn_(taken);
    } catch (...) {
      // A turn reports failure by its result; nothing may unwind past here.
    }
    if (turn == Turn::kServed) {
      if (!ReturnToAccepting(self)) return;
      continue;
    }
    if (turn == Turn::kAgain) continue;
    accepting_.fetch_sub(1, std::memory_order_acq_rel);
    const std::lock_guard guard(mutex_);
    MarkEnded(self);
    return;
  }
}

bool WorkerPool::ReturnToAccepting(Worker& self) {
  // A few threads wait in accept, the rest on a wake-up of their own: the kernel wakes the
  // longest waiting in accept first, and a flood of accepts must not take every descriptor the
  // busy threads need.
  std::size_t waiting = accepting_.load(std::memory_order_acquire);
  while (waiting < kAccepting) {
    if (accepting_.compare_exchange_weak(waiting, waiting + 1, std::memory_order_acq_rel)) return true;
  }
  std::function<void()> body;
  if (!WaitListed(self, parked_, body)) return false;
  if (self.stop) {
    const std::lock_guard guard(mutex_);
    MarkEnded(self);
    return false;
  }
  return true;  // counted as accepting by its waker
}

void WorkerPool::WakeAccepter() {
  Worker* parked = nullptr;
  {
    const std::lock_guard guard(mutex_);
    if (stopping_) return;
    if (!parked_.empty()) {
      parked = parked_.back();  // the last parked, whose stack is still warm
      parked_.pop_back();
    }
  }
  if (parked == nullptr) {
    StartAccepter();
    return;
  }
  accepting_.fetch_add(1, std::memory_order_acq_rel);
  Give(*parked, nullptr, false);
}

void WorkerPool::Serve(Worker& self, std::function<void()> body) {
  PreferThroughputScheduling();
  for (;;) {
    RunBody(body);
    body = nullptr;  // what the body held is released before the thread waits
    if (!WaitListed(self, idle_, body)) return;
    if (self.stop) {
      const std::lock_guard guard(mutex_);
      MarkEnded(self);
      return;
    }
  }
}

bool WorkerPool::WaitListed(Worker& self, std::vector<Worker*>& list, std::function<void()>& body) {
  {
    const std::lock_guard guard(mutex_);
    if (stopping_) {
      MarkEnded(self);
      return false;
    }
    list.push_back(&self);
  }
  if (Wait(self, body, false)) return true;
  // Waited too long: the thread ends, unless its waker (or Stop) took it from the list meanwhile,
  // in which case its body (or its end) is on the way.
  {
    const std::lock_guard guard(mutex_);
    const auto listed = std::find(list.begin(), list.end(), &self);
    if (listed != list.end()) {
      list.erase(listed);
      MarkEnded(self);
      return false;
    }
  }
  Wait(self, body, true);
  return true;
}

void WorkerPool::MarkEnded(Worker& worker) {
  worker.ended = true;
  ended_.fetch_add(1, std::memory_order_release);
}

void WorkerPool::JoinEnded() {
  // Most bodies find no thread to join: they look at one counter, not at every thread.
  if (ended_.load(std::memory_order_acquire) == 0) return;
  std::vector<std::unique_ptr<Worker>> ended;
  {
    const std::lock_guard guard(mutex_);
    ended_.store(0, std::memory_order_relaxed);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if ((*it)->ended) {
        ended.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& worker : ended) worker->thread.Join();
}

void WorkerPool::Stop() {
  std::vector<Worker*> idle;
  {
    const std::lock_guard guard(mutex_);
    stopping_ = true;
    idle.swap(idle_);
    idle.insert(idle.end(), parked_.begin(), parked_.end());
    parked_.clear();
  }
  for (Worker* worker : idle) Give(*worker, nullptr, true);
  std::vector<std::unique_ptr<Worker>> all;
  {
    const std::lock_guard guard(mutex_);
    all.swap(workers_);
  }
  for (auto& worker : all) worker->thread.Join();
}

std::size_t WorkerPool::ThreadCount() const {
  const std::lock_guard guard(mutex_);
  return workers_.size();
}

std::size_t WorkerPool::IdleCount() const {
  const std::lock_guard guard(mutex_);
  return idle_.size();
}
