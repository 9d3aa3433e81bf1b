/*
 * Runs commits and saves one at a time on a thread of its own, which sleeps until a caller queues
 * a job or sets a flag under the shared lock. Queued jobs go before a save, and the lock is let go
 * while either runs, so callers can go on asking. Once the loop has ended, callers do the work
 * themselves.
 */
#include "service/gateway/AccountWriter.h"

#include <chrono>

#include "platform/diagnostics/DiagnosticLog.h"
#include "service/gateway/MachineAccounts.h"

namespace {
constexpr auto kSaveRetry = std::chrono::seconds(1);
}  // namespace

AccountWriter::AccountWriter(MachineAccounts& accounts) : accounts_(accounts), thread_([this] { Loop(); }) {}

AccountWriter::~AccountWriter() { Stop(); }

void AccountWriter::RequestSave() {
  {
    std::lock_guard guard(lock_);
    if (!stopped_) {
      saveWanted_ = true;
      wake_.notify_one();
      return;
    }
  }
  accounts_.Save();
}

void AccountWriter::Run(std::function<bool()> commit, std::function<void(bool)> done) {
  {
    std::lock_guard guard(lock_);
    if (!stopped_) {
      jobs_.push_back({std::move(commit), std::move(done)});
      wake_.notify_one();
      return;
    }
  }
  const bool committed = commit();
  if (done) done(committed);
}

void AccountWriter::Flush() {
  std::unique_lock guard(lock_);
  // A running job has already left the queue, so busy_ keeps the wait from ending early.
  idle_.wait(guard, [this] { return stopped_ || (jobs_.empty() && !saveWanted_ && !busy_); });
}

void AccountWriter::Stop() {
  {
    std::lock_guard guard(lock_);
    if (stopped_ || stopping_) return;
    stopping_ = true;
    wake_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
}

void AccountWriter::Loop() {
  std::unique_lock guard(lock_);
  for (;;) {
    if (!jobs_.empty()) {
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
      guard.unlock();
      const bool committed = job.commit();
      if (job.done) job.done(committed);
      guard.lock();
      busy_ = false;
    } else if (saveWanted_ || stopping_) {
      // Read before the save: a Stop that comes during it leaves this false, and one more save
      // follows.
      const bool last = stopping_;
      // Cleared before the save, so a change asked for while it runs gets another.
      saveWanted_ = false;
      busy_ = true;
      guard.unlock();
      const bool saved = accounts_.Save();
      if (!saved) DiagnosticLog("the machine accounts could not be saved; %s", last ? "given up" : "tried again");
      guard.lock();
      busy_ = false;
      retrySave_ = !saved;
      // Jobs queued during the last save are run first, then the accounts are saved once more.
      if (last && jobs_.empty()) break;
    } else if (retrySave_) {
      idle_.notify_all();
      // Woken early by anything asked; the wait's end asks for the save itself.
      if (!wake_.wait_for(guard, kSaveRetry, [this] { return !jobs_.empty() || saveWanted_ || stopping_; })) {
        saveWanted_ = true;
      }
      continue;
    } else {
      idle_.notify_all();
      wake_.wait(guard, [this] { return !jobs_.empty() || saveWanted_ || stopping_; });
      continue;
    }
  }
  stopped_ = true;
  idle_.notify_all();
}
