// The machine time accounts, kept in the profile store's "Clients" section, and the admission of
// a machine: the access list's rule and the machine's remaining time.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/Time.h"
#include "service/gateway/MachineInfo.h"

struct RequestSettings;

// The records in memory are the truth while the gateway runs: admission reads them only, and the
// account writer (AccountWriter) commits them.
class MachineAccounts {
 public:
  // Reads the stored records, replacing those held.
  void Load();
  // Writes the records changed since the last save, and the count, in one transaction. The first
  // save after a load writes them all: it stores them in list order, the reverse of the order
  // they were read in; so does a save that finds the hive written by another since the last one
  // (an import, an edit: the records held here are the truth). The records are copied under the
  // lock and written outside it, so an admission never waits behind a commit (which may wait
  // seconds for another writer). False when it could not be written (still to be saved).
  bool Save();
  // Called, outside the lock, whenever a record is added that must be saved (a new machine).
  void SetChangeSink(std::function<void()> sink) { changed_ = std::move(sink); }
  // Forgets the records held (the stored ones stay).
  void Clear();
  // Copies the record for the address (compared without case); false when there is none.
  bool Find(const std::string& address, MachineInfo& record) const;
  // Makes sure a record exists for the address (a new one goes to the change sink); true. Reads
  // and writes memory only.
  bool Ensure(const std::string& address);
  // Sets the expiry (a new record when there is none) and saves, on the calling thread (the
  // account writer's); false, the expiry as it was, when the save failed.
  bool SetExpiry(const std::string& address, Time expiry);
  // The addresses, each followed by CR LF.
  std::string List() const;
  // A copy of the records, in list order.
  std::vector<MachineInfo> Records() const;
  std::size_t Count() const;
  // The access decision on the settings given: the access list admits the address now and the
  // machine has time left. A machine the list admits gets a record. Reads memory only.
  bool IsAllowed(const std::string& address, const RequestSettings& settings);

 private:
  MachineInfo* FindLocked(const std::string& address);
  const MachineInfo* FindLocked(const std::string& address) const;
  void MarkChanged(const MachineInfo* machine);
  // True when the record is new (and still to be saved).
  bool EnsureLocked(const std::string& address);
  // The save, with saveLock_ held by the caller; false when it could not be written.
  bool SaveHoldingSaveLock();

  // Serialises the saves; taken before lock_, never while holding it.
  std::mutex saveLock_;
  // Guards the records; held only for copies and decisions, never across a registry write. Every
  // request looks its machine up, and the machines browse at once: a lookup of a known machine
  // shares the lock, and only a change (a new machine, an expiry, a save's bookkeeping) takes it
  // whole.
  mutable std::shared_mutex lock_;
  std::vector<MachineInfo> machines_;
  std::vector<std::uint64_t> changedAt_;  // per record: the change number of its last change
  std::vector<bool> unsaved_;             // per record: changed since the last save
  std::uint64_t changes_ = 0;             // numbers the changes
  std::uint64_t epoch_ = 0;               // moves with every Load and Clear
  bool saveAll_ = true;                   // nothing saved since the load
  std::int32_t savedCount_ = -1;          // the count the last save stored
  // The hive's count of committed writes once the last save's own commit is counted: another
  // count at the next save means somebody else wrote the hive meanwhile.
  std::uint64_t writesAfterSave_ = 0;
  std::function<void()> changed_;
};
