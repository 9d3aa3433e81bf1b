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
  // From after the first space to before the last two characters of the whole command text
  // (a second request received with the first spills into it).
  std::string_view argument;
};

// The command text must hold a CR LF. The word ends at the first space, or at the first CR LF
// when there is no space.
AdminCommandLine SplitCommandText(std::string_view text);

// Four decimal octets "a.b.c.d", each 0..255, with nothing around them.
bool ParseCommandAddress(std::string_view text, AddressOctets& octets);

// "address d/m/y h:m:s" to the address and the local time. False when the address is not four
// decimal octets, the date or time cannot be read, or a time falls outside the 32-bit count of
// seconds since 1970. Calendar numbers out of range carry over.
bool ParseSetArgument(std::string_view argument, std::string& address, Time& expiry);

// "address seconds" to the address and now + seconds, held at the 32-bit range's ends. The
// seconds are read as atol reads them (none gives 0). False when the address is not four
// decimal octets.
bool ParseGiveArgument(std::string_view argument, Time now, std::string& address, Time& expiry);

// The number at the start of the argument, as atof reads it (none gives 0). False when it is not
// finite.
bool ParseRateArgument(std::string_view argument, double& rate);

// Whether the address is one of permittedPeers: addresses or ranges "a.b.c.d-e.f.g.h",
// separated by ";". Entries that cannot be read are skipped.
bool IsPermittedPeer(std::string_view address, std::string_view permittedPeers);
