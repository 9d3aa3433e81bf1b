#include "platform/asyncsocket/WorkerPool.h"

#include <algorithm>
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

// Gives the worker its next body (or, with a null one and `stop`, its end). Notified under the
// lock: the worker cannot take the body, serve it and end (taking its wake-up with it) before
// the notification is done.
template <typename W>
void Give(W& worker, std::function<void()> body, bool stop) {
  const std::lock_guard guard(worker.mutex);
  worker.body = std::move(body);
  worker.given = true;
  worker.stop = stop;
  worker.wake.notify_one();
}

}  // namespace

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
        self.ended = true;
        return;
      }
      idle_.push_back(&self);
    }
    std::unique_lock lock(self.mutex);
    if (!self.wake.wait_for(lock, kLinger, [&self] { return self.given; })) {
      lock.unlock();
      // Idle too long: the thread ends, unless Submit or Stop took it from the list meanwhile,
      // in which case its body (or its end) is on the way.
      {
        const std::lock_guard guard(mutex_);
        const auto listed = std::find(idle_.begin(), idle_.end(), &self);
        if (listed != idle_.end()) {
          idle_.erase(listed);
          self.ended = true;
          return;
        }
      }
      lock.lock();
      self.wake.wait(lock, [&self] { return self.given; });
    }
    self.given = false;
    body = std::move(self.body);
    self.body = nullptr;
    if (self.stop) {
      lock.unlock();
      const std::lock_guard guard(mutex_);
      self.ended = true;
      return;
    }
  }
}

void WorkerPool::JoinEnded() {
  std::vector<std::unique_ptr<Worker>> ended;
  {
    const std::lock_guard guard(mutex_);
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
