// The administration protocol's wire grammar, apart from the connection that carries it: the
// command word and argument of a command text, the fields of SET, GIVE and RATE, and the peers
// permitted to administer.
#pragma once

#include <string>
#include <string_view>

#include "access/IPRange.h"
#include "common/Time.h"

struct AdminCommandLine {
  std::string_view word;
  // From after the first space to the first CR LF (a second request received with the first
  // is not part of it).
  std::string_view argument;
};

// The command text must hold a CR LF. The word ends at the first space, or at the first CR LF
// when there is no space.
AdminCommandLine SplitCommandText(std::string_view text);

// Four decimal octets "a.b.c.d", each 0..255 without a leading zero, with nothing around them.
bool ParseCommandAddress(std::string_view text, AddressOctets& octets);

// "address d/m/y h:m:s" to the address and the local time. False when the address is not four
// decimal octets, the date or time is not unsigned decimal numbers, names a day or a time of day
// that does not exist (32/1, 25:00:00), or falls outside the 32-bit count of seconds since 1970.
bool ParseSetArgument(std::string_view argument, std::string& address, Time& expiry);

// "address seconds" to the address and now + seconds, held at the 32-bit range's ends. False when
// the address is not four decimal octets or the seconds are not an optionally signed decimal
// number with nothing after it.
bool ParseGiveArgument(std::string_view argument, Time now, std::string& address, Time& expiry);

// The argument as an unsigned decimal number (fraction and exponent allowed). False for anything
// else (a sign, letters, text after the number) and for a number that is not finite.
bool ParseRateArgument(std::string_view argument, double& rate);

// Whether the address is one of permittedPeers: addresses or ranges "a.b.c.d-e.f.g.h",
// separated by ";". Entries that cannot be read are skipped.
bool IsPermittedPeer(std::string_view address, std::string_view permittedPeers);
