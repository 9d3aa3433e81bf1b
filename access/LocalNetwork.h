// The addresses of a workgroup's own network, which Access\allowAll admits: loopback, the
// private ranges (10/8, 172.16/12, 192.168/16), link-local (169.254/16) and the shared range
// of carrier-grade NAT (100.64/10). Any other source needs a listed range.
#pragma once

#include "access/IPRange.h"

bool IsLocalNetworkAddress(const AddressOctets& address);
