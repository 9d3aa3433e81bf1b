#include "service/gateway/MachineAccounts.h"

#include <algorithm>
#include <utility>

#include "access/AccessList.h"
#include "access/LocalNetwork.h"
#include "common/LittleEndian.h"
#include "common/Text.h"
#include "platform/diagnostics/DiagnosticLog.h"
#include "service/gateway/RegistryGuard.h"
#include "service/gateway/RequestSettings.h"
#include "settings/Settings.h"
#include "settings/SettingsTable.h"

namespace {

// A 4-byte block holds a signed 32-bit little-endian count of seconds.
std::string TimeBlock(const Time& time) {
  std::string block;
  AppendLittleEndian32(block, static_cast<std::uint32_t>(static_cast<std::int32_t>(time.GetTime())));
  return block;
}

Time ReadTimeBlock(const Numbered<BinarySetting>& setting, std::int32_t index, const Time& fallback) {
  std::string block;
  if (!Read(setting, index, block) || block.size() < 4) return fallback;
  return Time(static_cast<std::int32_t>(ReadLittleEndian32(block)));
}

}  // namespace

void MachineAccounts::Load() {
  std::lock_guard save(saveLock_);
  std::lock_guard guard(lock_);
  machines_.clear();
  saveAll_ = true;
  savedCount_ = -1;
  ++epoch_;
  const std::int32_t count = Read(kClientCount);
  // Read from the highest index down, so the list holds the records in reverse index order.
  for (std::int32_t n = count - 1; n >= 0; --n) {
    std::string address = Read(kClientAddress, n);
    const Time expiry = ReadTimeBlock(kClientExpiry, n, NeverExpires());
    const Time activated = ReadTimeBlock(kClientTimeActivated, n, NeverActivated());
    if (!address.empty()) machines_.push_back({std::move(address), expiry, activated});
  }
  unsaved_.assign(machines_.size(), true);
  changedAt_.assign(machines_.size(), changes_);
}

bool MachineAccounts::Save() {
  std::lock_guard save(saveLock_);
  return SaveHoldingSaveLock();
}

void MachineAccounts::Clear() {
  std::lock_guard guard(lock_);
  machines_.clear();
  unsaved_.clear();
  changedAt_.clear();
  ++epoch_;
}

// Record n of the list is stored at index n (records without an address take no index), so a
// save writes only what changed: a GIVE or a new browser costs one record, not the whole table.
// What one save writes lands as one transaction, so a crash in the middle loses nothing. The
// records are copied under lock_ and written outside it: a commit may wait seconds for another
// writer of the hive, and the admission of a known machine must not wait with it.
//
// A record saved once stays saved only while nobody else writes the hive: an import of a backup
// or an edit of a record would otherwise survive every later save and, at the next start, replace
// the record held here. So the save looks, with the hive's write lock held, whether writes other
// than its own were committed since the last one, and then writes every record again.
bool MachineAccounts::SaveHoldingSaveLock() {
  struct Pending {
    std::size_t record;
    std::int32_t index;
    MachineInfo machine;
  };
  const auto collect = [this](bool all, std::vector<Pending>& pending, std::int32_t& n) {
    pending.clear();
    n = 0;
    unsaved_.resize(machines_.size(), true);
    changedAt_.resize(machines_.size(), changes_);
    for (std::size_t i = 0; i < machines_.size(); ++i) {
      if (machines_[i].address.empty()) continue;
      if (all || unsaved_[i]) pending.push_back({i, n, machines_[i]});
      ++n;
    }
  };
  std::vector<Pending> pending;
  std::int32_t n = 0;
  bool all = false;
  std::uint64_t upTo = 0;
  std::uint64_t epoch = 0;
  {
    std::lock_guard guard(lock_);
    all = saveAll_;
    collect(all, pending, n);
    upTo = changes_;
    epoch = epoch_;
  }
  // Nothing to write, and nobody wrote the hive since: no transaction (no wait for the lock).
  if (!all && pending.empty() && n == savedCount_) {
    std::uint64_t writes = 0;
    if (ProfileCommittedWrites(writes) && writes == writesAfterSave_) return true;
  }

  ProfileTransaction transaction;
  if (!transaction.Active()) return false;  // the hive is held or cannot be written: nothing to try
  std::uint64_t writesBefore = 0;
  const bool counted = transaction.CommittedWrites(writesBefore);
  if (!all && (!counted || writesBefore != writesAfterSave_)) {
    // Written by another since the last save (or it cannot be told): every record again.
    DiagnosticLog("the machine accounts were written by another program: all %d are saved again", n);
    all = true;
    std::lock_guard guard(lock_);
    collect(true, pending, n);
    upTo = changes_;
  }
  for (const Pending& record : pending) {
    Write(kClientAddress, record.index, record.machine.address);
    Write(kClientExpiry, record.index, TimeBlock(record.machine.expiry));
    Write(kClientTimeActivated, record.index, TimeBlock(record.machine.timeActivated));
  }
  if (all || n != savedCount_) Write(kClientCount, n);
  if (!transaction.Commit()) return false;  // still unsaved: the next save tries again

  // What changed while the transaction ran stays unsaved for the next save.
  std::lock_guard guard(lock_);
  writesAfterSave_ = counted ? writesBefore + 1 : 0;
  if (epoch != epoch_) return true;  // the records held were replaced meanwhile
  for (const Pending& record : pending) {
    if (changedAt_[record.record] <= upTo) unsaved_[record.record] = false;
  }
  saveAll_ = false;
  savedCount_ = n;
  return true;
}

void MachineAccounts::MarkChanged(const MachineInfo* machine) {
  const auto index = static_cast<std::size_t>(machine - machines_.data());
  unsaved_.resize(machines_.size(), true);
  changedAt_.resize(machines_.size(), changes_);
  unsaved_[index] = true;
  changedAt_[index] = ++changes_;
}

const MachineInfo* MachineAccounts::FindLocked(const std::string& address) const {
  const auto it = std::find_if(machines_.begin(), machines_.end(), [&](const MachineInfo& machine) {
    return EqualsIgnoringCase(machine.address, address);
  });
  return it == machines_.end() ? nullptr : &*it;
}

MachineInfo* MachineAccounts::FindLocked(const std::string& address) {
  return const_cast<MachineInfo*>(std::as_const(*this).FindLocked(address));
}

bool MachineAccounts::Find(const std::string& address, MachineInfo& record) const {
  std::shared_lock guard(lock_);
  const MachineInfo* found = FindLocked(address);
  if (found == nullptr) return false;
  record = *found;
  return true;
}

bool MachineAccounts::Ensure(const std::string& address) {
  {
    // A known machine (nearly every connection's) is only looked up.
    std::shared_lock guard(lock_);
    if (FindLocked(address) != nullptr) return true;
  }
  bool added = false;
  {
    std::lock_guard guard(lock_);
    added = EnsureLocked(address);
  }
  if (added && changed_) changed_();
  return true;
}

bool MachineAccounts::EnsureLocked(const std::string& address) {
  if (FindLocked(address) != nullptr) return false;
  machines_.push_back({address, NeverExpires(), NeverActivated()});
  MarkChanged(&machines_.back());
  return true;
}

bool MachineAccounts::SetExpiry(const std::string& address, Time expiry) {
  // Held to the end: while it is, records are only added behind this one (admissions), never
  // changed or removed, so the record is still at its place if the change must be taken back.
  std::lock_guard save(saveLock_);
  bool created = false;
  std::size_t position = 0;
  MachineInfo before;
  {
    std::lock_guard guard(lock_);
    MachineInfo* machine = FindLocked(address);
    created = machine == nullptr;
    if (created) {
      machines_.push_back({address, NeverExpires(), NeverActivated()});
      machine = &machines_.back();
    }
    position = static_cast<std::size_t>(machine - machines_.data());
    before = *machine;
    machine->expiry = expiry;
    if (expiry == NeverActivated()) {
      machine->timeActivated = NeverActivated();  // the account is cleared
    } else if (machine->timeActivated == NeverActivated()) {
      machine->timeActivated = Time::GetCurrentTime();  // the account starts now
    }
    MarkChanged(machine);
  }
  if (SaveHoldingSaveLock()) return true;
  {
    // Not saved: the change is taken back, so the time given is never one the registry lacks.
    std::lock_guard guard(lock_);
    if (position < machines_.size() && EqualsIgnoringCase(machines_[position].address, address)) {
      if (created) {
        const auto offset = static_cast<std::ptrdiff_t>(position);
        machines_.erase(machines_.begin() + offset);
        unsaved_.erase(unsaved_.begin() + offset);
        changedAt_.erase(changedAt_.begin() + offset);
      } else {
        machines_[position] = before;
      }
    }
  }
  DiagnosticLog("the account of %s could not be saved", address.c_str());
  return false;
}

std::string MachineAccounts::List() const {
  std::shared_lock guard(lock_);
  std::string list;
  for (const MachineInfo& machine : machines_) {
    list += machine.address;
    list += "\r\n";
  }
  return list;
}

std::vector<MachineInfo> MachineAccounts::Records() const {
  std::shared_lock guard(lock_);
  return machines_;
}

std::size_t MachineAccounts::Count() const {
  std::shared_lock guard(lock_);
  return machines_.size();
}

bool MachineAccounts::IsAllowed(const std::string& address, const RequestSettings& settings) {
  if (settings.admissionUnread) {
    DiagnosticLog("refused %s: the access settings could not be read", address.c_str());
    return false;
  }
  const AccessList& ranges = *settings.ranges;
  const int allowAll = settings.allowAll;
  AddressOctets octets{};
  ParseDottedAddress(address, octets);
  // A machine outside every range (and, with allowAll, outside the local network) is refused
  // before it gets an account.
  const bool local = allowAll != 0 && IsLocalNetworkAddress(octets);
  if (!local && !ListsAddress(ranges, octets)) {
    DiagnosticLog(
        "refused %s: %s", address.c_str(),
        allowAll != 0 ? "not of the local network, and no access range contains it" : "no access range contains it");
    return false;
  }

  bool added = false;
  const Time now = Time::GetCurrentTime();
  // The ranges belong to the settings snapshot: they are read without the records' lock.
  const bool inWindow = AdmitsAddress(allowAll, ranges, octets, now);
  Time expiry;
  bool known = false;
  {
    std::shared_lock guard(lock_);
    if (const MachineInfo* machine = FindLocked(address)) {
      expiry = machine->expiry;
      known = true;
    }
  }
  if (!known) {
    std::lock_guard guard(lock_);
    added = EnsureLocked(address);
    expiry = FindLocked(address)->expiry;
  }
  // The new record is committed by the account writer: this admission does not wait for it.
  if (added && changed_) changed_();
  if (!inWindow) {
    DiagnosticLog("refused %s: its access ranges are closed at this time of day", address.c_str());
    return false;
  }
  if (now < expiry) return true;
  DiagnosticLog("refused %s: its browsing time ran out at %s", address.c_str(),
                expiry.Format("%Y-%m-%d %H:%M:%S").c_str());
  return false;
}
