#include "access/AccessList.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "access/LocalNetwork.h"
#include "access/RangeBlock.h"
#include "settings/Settings.h"
#include "settings/SettingsTable.h"

void LoadAccessList(AccessList& list, int& allowAll) {
  allowAll = Read(kAllowAll);
  if (allowAll != 0) return;

  std::string bytes;
  if (!Read(kAccessRanges, bytes)) return;

  DecodeRanges(bytes, list);
}

void LoadAdmissionList(AccessList& list, int& allowAll) {
  allowAll = Read(kAllowAll);
  std::string bytes;
  if (Read(kAccessRanges, bytes)) DecodeRanges(bytes, list);
}

bool SaveAccessList(const AccessList& list, int allowAll) {
  const std::string bytes = EncodeRanges(list);

  // Both values land together, so a reader never sees a new list beside an old flag.
  ProfileTransaction transaction;
  if (!Write(kAccessRanges, bytes)) return false;
  if (!Write(kAllowAll, allowAll)) return false;
  return transaction.Commit();
}

bool IsOpenAt(const IPRange& range, const Time& now) {
  if (range.always != 0) return true;
  const bool afterStart = CompareTimeOfDay(now, range.start) >= 0;
  const bool beforeStop = CompareTimeOfDay(now, range.stop) <= 0;
  if (CompareTimeOfDay(range.start, range.stop) < 0) return afterStart && beforeStop;
  // The window runs past midnight, or all day when start and stop are equal.
  return afterStart || beforeStop;
}

bool ListsAddress(const AccessList& list, const AddressOctets& address) {
  return std::any_of(list.begin(), list.end(), [&](const auto& range) { return range->Contains(address); });
}

bool AdmitsAddress(int allowAll, const AccessList& list, const AddressOctets& address, const Time& now) {
  // Allowing all means the computers of the network: a gateway that happens to face the
  // Internet is then no open proxy.
  if (allowAll != 0 && IsLocalNetworkAddress(address)) return true;
  for (const auto& range : list) {
    if (range->Contains(address) && IsOpenAt(*range, now)) return true;
  }
  return false;
}
