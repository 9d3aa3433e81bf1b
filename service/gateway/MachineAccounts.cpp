#include "service/gateway/MachineAccounts.h"

#include <algorithm>

#include "access/AccessList.h"
#include "access/LocalNetwork.h"
#include "common/LittleEndian.h"
#include "common/Text.h"
#include "platform/diagnostics/DiagnosticLog.h"
#include "service/gateway/RegistryGuard.h"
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
  std::lock_guard guard(lock_);
  machines_.clear();
  saveAll_ = true;
  savedCount_ = -1;
  const std::int32_t count = Read(kClientCount);
  // Read from the highest index down, so the list holds the records in reverse index order.
  for (std::int32_t n = count - 1; n >= 0; --n) {
    std::string address = Read(kClientAddress, n);
    const Time expiry = ReadTimeBlock(kClientExpiry, n, NeverExpires());
    const Time activated = ReadTimeBlock(kClientTimeActivated, n, NeverActivated());
    if (!address.empty()) machines_.push_back({std::move(address), expiry, activated});
  }
  unsaved_.assign(machines_.size(), true);
}

void MachineAccounts::Save() {
  std::lock_guard guard(lock_);
  SaveLocked();
}

void MachineAccounts::Clear() {
  std::lock_guard guard(lock_);
  machines_.clear();
  unsaved_.clear();
}

// Record n of the list is stored at index n (records without an address take no index), so a
// save writes only what changed: a GIVE or a new browser costs one record, not the whole table.
// What one save writes lands as one transaction, so a crash in the middle loses nothing.
bool MachineAccounts::SaveLocked() {
  unsaved_.resize(machines_.size(), true);
  std::int32_t n = 0;
  bool any = false;
  for (std::size_t i = 0; i < machines_.size(); ++i) {
    if (machines_[i].address.empty()) continue;
    any = any || saveAll_ || unsaved_[i];
    ++n;
  }
  if (!any && n == savedCount_) return true;

  ProfileTransaction transaction;
  if (!transaction.Active()) return false;  // the hive is held or cannot be written: nothing to try
  n = 0;
  for (std::size_t i = 0; i < machines_.size(); ++i) {
    const MachineInfo& machine = machines_[i];
    if (machine.address.empty()) continue;
    if (saveAll_ || unsaved_[i]) {
      Write(kClientAddress, n, machine.address);
      Write(kClientExpiry, n, TimeBlock(machine.expiry));
      Write(kClientTimeActivated, n, TimeBlock(machine.timeActivated));
    }
    ++n;
  }
  if (saveAll_ || n != savedCount_) Write(kClientCount, n);
  if (!transaction.Commit()) return false;  // still unsaved: the next save tries again
  unsaved_.assign(machines_.size(), false);
  saveAll_ = false;
  savedCount_ = n;
  return true;
}

void MachineAccounts::MarkChanged(const MachineInfo* machine) {
  unsaved_.resize(machines_.size(), true);
  unsaved_[static_cast<std::size_t>(machine - machines_.data())] = true;
}

MachineInfo* MachineAccounts::FindLocked(const std::string& address) {
  const auto it = std::find_if(machines_.begin(), machines_.end(), [&](const MachineInfo& machine) {
    return EqualsIgnoringCase(machine.address, address);
  });
  return it == machines_.end() ? nullptr : &*it;
}

bool MachineAccounts::Find(const std::string& address, MachineInfo& record) const {
  std::lock_guard guard(lock_);
  const MachineInfo* found = const_cast<MachineAccounts*>(this)->FindLocked(address);
  if (found == nullptr) return false;
  record = *found;
  return true;
}

bool MachineAccounts::Ensure(const std::string& address) {
  std::lock_guard guard(lock_);
  return EnsureLocked(address);
}

bool MachineAccounts::EnsureLocked(const std::string& address) {
  if (FindLocked(address) != nullptr) return true;
  machines_.push_back({address, NeverExpires(), NeverActivated()});
  MarkChanged(&machines_.back());
  SaveLocked();
  return true;
}

bool MachineAccounts::SetExpiry(const std::string& address, Time expiry) {
  std::lock_guard guard(lock_);
  MachineInfo* machine = FindLocked(address);
  const bool created = machine == nullptr;
  if (created) {
    machines_.push_back({address, NeverExpires(), NeverActivated()});
    machine = &machines_.back();
  }
  const MachineInfo before = *machine;
  machine->expiry = expiry;
  if (expiry == NeverActivated()) {
    machine->timeActivated = NeverActivated();  // the account is cleared
  } else if (machine->timeActivated == NeverActivated()) {
    machine->timeActivated = Time::GetCurrentTime();  // the account starts now
  }
  MarkChanged(machine);
  if (SaveLocked()) return true;
  // Not saved: the change is taken back, so the time given is never one the registry lacks.
  if (created) {
    machines_.pop_back();
    unsaved_.resize(machines_.size());
  } else {
    *machine = before;
  }
  DiagnosticLog("the account of %s could not be saved", address.c_str());
  return false;
}

std::string MachineAccounts::List() const {
  std::lock_guard guard(lock_);
  std::string list;
  for (const MachineInfo& machine : machines_) {
    list += machine.address;
    list += "\r\n";
  }
  return list;
}

std::vector<MachineInfo> MachineAccounts::Records() const {
  std::lock_guard guard(lock_);
  return machines_;
}

std::size_t MachineAccounts::Count() const {
  std::lock_guard guard(lock_);
  return machines_.size();
}

bool MachineAccounts::IsAllowed(const std::string& address) {
  AccessList ranges;
  int allowAll = 1;
  {
    SettingsReadCheck read;
    LoadAdmissionList(ranges, allowAll);
    if (read.Failed()) {
      ReportSettingsReadFailure("Access\\allowAll");
      DiagnosticLog("refused %s: the access settings could not be read", address.c_str());
      return false;
    }
  }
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

  std::lock_guard guard(lock_);
  EnsureLocked(address);
  const Time now = Time::GetCurrentTime();
  if (!AdmitsAddress(allowAll, ranges, octets, now)) {
    DiagnosticLog("refused %s: its access ranges are closed at this time of day", address.c_str());
    return false;
  }
  const Time expiry = FindLocked(address)->expiry;
  if (now < expiry) return true;
  DiagnosticLog("refused %s: its browsing time ran out at %s", address.c_str(),
                expiry.Format("%Y-%m-%d %H:%M:%S").c_str());
  return false;
}
