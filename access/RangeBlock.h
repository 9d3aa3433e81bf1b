// The stored form of the access list's ranges ("Access\ranges"): a signed 32-bit count, then
// per entry from (4 octets), to (4 octets), always, start and stop (signed 32-bit each);
// little-endian, no padding.
#pragma once

#include <string>
#include <string_view>

#include "access/AccessList.h"

std::string EncodeRanges(const AccessList& list);
// Appends the stored entries to list, in stored order. A block shorter than its count says
// gives the whole entries present; a count of 0 or less, or a block shorter than a count, none.
void DecodeRanges(std::string_view bytes, AccessList& list);
