// The one thread that commits the machine accounts to the registry: new records, the time given
// (SET, GIVE), the rate (RATE) and the saves. A commit may wait seconds for another writer of the
// hive (the settings program saving, a qgreg import); whoever asks for one never waits with it,
// and is told its result when it ends.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class MachineAccounts;

class AccountWriter {
 public:
  explicit AccountWriter(MachineAccounts& accounts);
  ~AccountWriter();
  AccountWriter(const AccountWriter&) = delete;
  AccountWriter& operator=(const AccountWriter&) = delete;

  // A save of the records changed, as soon as the writer is free; asks made meanwhile make one
  // save. A save that fails is tried again a second later.
  void RequestSave();
  // Runs `commit` on the writer thread, in the order asked, then `done` (if any) with its result,
  // on the writer thread too: a caller that answers on a thread of its own posts it there.
  void Run(std::function<bool()> commit, std::function<void(bool)> done = {});
  // Waits until everything asked before the call has been run.
  void Flush();
  // Runs what was asked, saves once more and ends the thread. What is asked afterwards runs on
  // the caller's thread.
  void Stop();

 private:
  struct Job {
    std::function<bool()> commit;
    std::function<void(bool)> done;
  };
  void Loop();

  MachineAccounts& accounts_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Job> jobs_;
  bool saveWanted_ = false;
  bool retrySave_ = false;  // the last save failed
  bool busy_ = false;       // a job or a save is running
  bool stopping_ = false;
  bool stopped_ = false;
  std::thread thread_;
};
