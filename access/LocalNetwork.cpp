/*
 * Tests an IPv4 address against fixed network ranges, by its first two octets alone.
 */
#include "access/LocalNetwork.h"

bool IsLocalNetworkAddress(const AddressOctets& a) {
  // The masks keep the prefix bits: for 172.31, 31 & 0xF0 is 16 and matches; for 172.32 it is 32
  // and does not.
  return a[0] == 127 ||                           // loopback
         a[0] == 10 ||                            // private
         (a[0] == 172 && (a[1] & 0xF0) == 16) ||  // private, 172.16.0.0/12
         (a[0] == 192 && a[1] == 168) ||          // private
         (a[0] == 169 && a[1] == 254) ||          // link-local
         (a[0] == 100 && (a[1] & 0xC0) == 64);    // shared, 100.64.0.0/10
}
