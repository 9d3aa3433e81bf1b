// One IPv4 address range of the access list, open at all times or inside a daily window, and the
// address and time-of-day helpers that the list, the gateway and the administrator share (the
// address text itself: common/IPv4Address.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/IPv4Address.h"
#include "common/Time.h"

struct IPRange {
  AddressOctets from{};  // lowest address, included
  AddressOctets to{};    // highest address, included
  // Non-zero: open at all times; 0: open only inside the window from start to stop.
  std::int32_t always = 1;
  // Only the local hour and minute of these instants count.
  Time start;
  Time stop;

  // True when from <= address <= to.
  bool Contains(const AddressOctets& address) const;
  // True when from and to are the same address.
  bool IsSingleAddress() const;
  // "a.b.c.d", or "a.b.c.d - e.f.g.h" for a range, followed by " (HH:MM-HH:MM)" when the range
  // has a window. The times are shown in local time.
  std::string Format() const;
};

// -1 when a is the lower address, 1 when b is, 0 when equal; octets compare as unsigned numbers.
int CompareAddresses(const AddressOctets& a, const AddressOctets& b);

// "hh:mm" to the local time 1 January 2000 hh:mm:00. A number that cannot be read counts as 0;
// the hour is clamped to 0..23 and the minute to 0..59.
Time ParseTimeOfDay(std::string_view text);

// Compares the local hour and then minute of two instants: -1 when t1 is earlier in the day, 1
// when later, 0 when hour and minute are equal. Seconds and dates are ignored.
int CompareTimeOfDay(const Time& t1, const Time& t2);
