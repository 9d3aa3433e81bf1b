// The access list: the allow-all flag and the ordered list of IP ranges, stored in the profile
// store's "Access" section, and the rule by which the list admits an address at a given moment.
#pragma once

#include <memory>
#include <vector>

#include "access/IPRange.h"
#include "common/Time.h"

// Ranges in stored order; the list owns them.
using AccessList = std::vector<std::unique_ptr<IPRange>>;

// Reads "Access\allowAll" (default 1) into allowAll. Only when it is 0 are the stored ranges
// appended to list, in stored order. A missing or unreadable "ranges" value, or a count of 0 or
// less, leaves the list as it is. A value shorter than its count says gives the whole entries
// present.
void LoadAccessList(AccessList& list, int& allowAll);

// The gateway's reading: "Access\allowAll" and the stored ranges whatever allowAll says, since
// with allowAll on the ranges still admit sources outside the workgroup's own network.
void LoadAdmissionList(AccessList& list, int& allowAll);

// Writes "Access\ranges" (all of list, whatever allowAll says) and then "Access\allowAll", in
// one profile-store transaction. True when both landed.
bool SaveAccessList(const AccessList& list, int allowAll);

// True when range is open at now: always set, or now inside the window from start to stop
// (both ends included; a window whose start is not earlier than its stop runs past midnight,
// all day when they are equal). Only local hours and minutes are compared.
bool IsOpenAt(const IPRange& range, const Time& now);

// True when at least one range of the list contains the address, whatever its window.
bool ListsAddress(const AccessList& list, const AddressOctets& address);

// The admission rule: allowAll non-zero admits every address of the workgroup's own network
// (IsLocalNetworkAddress) at any time; any other address is admitted when at least one range
// that contains it is open at now.
bool AdmitsAddress(int allowAll, const AccessList& list, const AddressOctets& address, const Time& now);
