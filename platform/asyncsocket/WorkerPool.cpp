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

void WorkerPool::Serve(Worker& self, std::function<void()> body) {
  for (;;) {
    RunBody(body);
    body = nullptr;  // what the body held is released before the thread waits
    {
      const std::lock_guard guard(mutex_);
      if (stopping_) {
        MarkEnded(self);
        return;
      }
      idle_.push_back(&self);
    }
    if (!Wait(self, body, false)) {
      // Idle too long: the thread ends, unless Submit or Stop took it from the list meanwhile,
      // in which case its body (or its end) is on the way.
      {
        const std::lock_guard guard(mutex_);
        const auto listed = std::find(idle_.begin(), idle_.end(), &self);
        if (listed != idle_.end()) {
          idle_.erase(listed);
          MarkEnded(self);
          return;
        }
      }
      Wait(self, body, true);
    }
    if (self.stop) {
      const std::lock_guard guard(mutex_);
      MarkEnded(self);
      return;
    }
  }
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
