// One client machine's browsing-time account, keyed by its IPv4 address text.
#pragma once

#include <string>

#include "common/Time.h"

class MachineInfo {
 public:
  std::string address;  // "%d.%d.%d.%d" as formatted at accept; compared without case
  Time expiry;          // may browse while now is before this moment
  Time timeActivated;   // when time was first given since the account was last cleared
};

// Local 2036-12-31 23:59:00: an account that was never set, browsing without limit.
Time NeverExpires();
// Local 1971-01-01 00:00:00: no time given; as an expiry it clears the account.
Time NeverActivated();
