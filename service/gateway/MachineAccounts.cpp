// The gateway's machine time accounts, kept in the profile store's "Clients" section, the access
// decision that combines them with the access list, and the special-request table.
#include <algorithm>
#include <cctype>

#include "access/AccessList.h"
#include "common/Text.h"
#include "platform/diagnostics/DiagnosticLog.h"
#include "service/gateway/GatewayServer.h"
#include "service/settings/Settings.h"

namespace {

constexpr std::string_view kClients = "Clients";

// A 4-byte block holds a signed 32-bit little-endian count of seconds.
std::string TimeBlock(const Time& time) {
  const auto seconds = static_cast<std::uint32_t>(static_cast<std::int32_t>(time.GetTime()));
  std::string block(4, '\0');
  for (int i = 0; i < 4; ++i) block[i] = static_cast<char>((seconds >> (8 * i)) & 0xFF);
  return block;
}

Time ReadTimeBlock(const std::string& name, const Time& fallback) {
  std::string block;
  if (!GetProfileBinary(kClients, name, block) || block.size() < 4) return fallback;
  std::uint32_t seconds = 0;
  for (int i = 0; i < 4; ++i) seconds |= static_cast<std::uint32_t>(static_cast<unsigned char>(block[i])) << (8 * i);
  return Time(static_cast<std::int32_t>(seconds));
}

}  // namespace

Time NeverExpires() {
  static const Time never(2036, 12, 31, 23, 59, 0);
  return never;
}

Time NeverActivated() {
  static const Time never(1971, 1, 1, 0, 0, 0);
  return never;
}

void GatewayServer::LoadMachines() {
  std::lock_guard guard(lock_);
  machines_.clear();
  const std::int32_t count = GetProfileInt(kClients, "address", 0);
  // Read from the highest index down, so the list holds the records in reverse index order.
  for (std::int32_t n = count - 1; n >= 0; --n) {
    const std::string index = std::to_string(n);
    std::string address = GetProfileString(kClients, "Address" + index, "");
    const Time expiry = ReadTimeBlock("Expiry" + index, NeverExpires());
    const Time activated = ReadTimeBlock("TimeActivated" + index, NeverActivated());
    if (!address.empty()) machines_.push_back({std::move(address), expiry, activated});
  }
}

void GatewayServer::SaveMachines() {
  std::lock_guard guard(lock_);
  SaveMachinesLocked();
}

// All records and the count land as one transaction, so a crash in the middle loses nothing.
void GatewayServer::SaveMachinesLocked() {
  ProfileTransaction transaction;
  std::int32_t n = 0;
  for (const MachineInfo& machine : machines_) {
    if (machine.address.empty()) continue;
    const std::string index = std::to_string(n);
    WriteProfileString(kClients, "Address" + index, machine.address);
    WriteProfileBinary(kClients, "Expiry" + index, TimeBlock(machine.expiry));
    WriteProfileBinary(kClients, "TimeActivated" + index, TimeBlock(machine.timeActivated));
    ++n;
  }
  WriteProfileInt(kClients, "address", n);
  transaction.Commit();
}

MachineInfo* GatewayServer::FindMachineLocked(const std::string& address) {
  const auto it = std::find_if(machines_.begin(), machines_.end(), [&](const MachineInfo& machine) {
    return EqualsIgnoringCase(machine.address, address);
  });
  return it == machines_.end() ? nullptr : &*it;
}

bool GatewayServer::FindMachine(const std::string& address, MachineInfo& record) const {
  std::lock_guard guard(lock_);
  const MachineInfo* found = const_cast<GatewayServer*>(this)->FindMachineLocked(address);
  if (found == nullptr) return false;
  record = *found;
  return true;
}

bool GatewayServer::EnsureMachine(const std::string& address) {
  std::lock_guard guard(lock_);
  return EnsureMachineLocked(address);
}

bool GatewayServer::EnsureMachineLocked(const std::string& address) {
  if (FindMachineLocked(address) != nullptr) return true;
  machines_.push_back({address, NeverExpires(), NeverActivated()});
  SaveMachinesLocked();
  return true;
}

bool GatewayServer::SetExpiry(const std::string& address, Time expiry) {
  std::lock_guard guard(lock_);
  MachineInfo* machine = FindMachineLocked(address);
  if (machine == nullptr) {
    machines_.push_back({address, NeverExpires(), NeverActivated()});
    machine = &machines_.back();
  }
  machine->expiry = expiry;
  if (expiry == NeverActivated()) {
    machine->timeActivated = NeverActivated();  // the account is cleared
  } else if (machine->timeActivated == NeverActivated()) {
    machine->timeActivated = Time::GetCurrentTime();  // the account starts now
  }
  SaveMachinesLocked();
  return true;
}

std::string GatewayServer::ListMachines() const {
  std::lock_guard guard(lock_);
  std::string list;
  for (const MachineInfo& machine : machines_) {
    list += machine.address;
    list += "\r\n";
  }
  return list;
}

bool GatewayServer::IsAllowed(const std::string& address) {
  AccessList ranges;
  int allowAll = 1;
  LoadAccessList(ranges, allowAll);

  std::vector<const IPRange*> matching;
  if (allowAll == 0) {
    AddressOctets octets{};
    ParseDottedAddress(address, octets);
    for (const auto& range : ranges) {
      if (range->Contains(octets)) matching.push_back(range.get());
    }
    if (matching.empty()) {
      DiagnosticLog("refused %s: no access range contains it", address.c_str());
      return false;
    }
  }

  std::lock_guard guard(lock_);
  EnsureMachineLocked(address);
  const Time now = Time::GetCurrentTime();
  if (allowAll == 0) {
    const bool open = std::any_of(matching.begin(), matching.end(),
                                  [&](const IPRange* range) { return IsOpenAt(*range, now); });
    if (!open) {
      DiagnosticLog("refused %s: its access ranges are closed at this time of day", address.c_str());
      return false;
    }
  }
  const Time expiry = FindMachineLocked(address)->expiry;
  if (now < expiry) return true;
  DiagnosticLog("refused %s: its browsing time ran out at %s", address.c_str(),
                expiry.Format("%Y-%m-%d %H:%M:%S").c_str());
  return false;
}

bool GatewayServer::FindSpecialRequest(std::string_view requestText, std::string& fileName) {
  // The table is read anew for every request, into lists of this request's own.
  std::vector<std::string> hosts;
  std::vector<std::string> files;
  const std::int32_t entries = ReadSettingInt("SpecialRequests", "entries", 0);
  for (std::int32_t i = entries - 1; i >= 0; --i) {
    const std::string index = std::to_string(i);
    hosts.push_back(ReadSettingString("SpecialRequests", "request" + index, ""));
    files.push_back(ReadSettingString("SpecialRequests", "responseFile" + index, ""));
  }
  if (hosts.empty()) return false;

  // The host of a "GET http://host/..." request, including any port written after it.
  std::string_view text = requestText;
  std::string_view host;
  if (text.size() >= 4 && EqualsIgnoringCase(text.substr(0, 4), "GET ")) {
    text.remove_prefix(4);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    constexpr std::string_view kHttp = "http://";
    if (text.size() >= kHttp.size() && EqualsIgnoringCase(text.substr(0, kHttp.size()), kHttp)) {
      text.remove_prefix(kHttp.size());
      host = text.substr(0, text.find('/'));
    }
  }
  if (host.empty()) return false;

  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (EqualsIgnoringCase(hosts[i], host)) {
      fileName = files[i];
      return true;
    }
  }
  return false;
}
