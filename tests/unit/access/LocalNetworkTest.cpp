/*
 * Checks IsLocalNetworkAddress with addresses at or near the edges of several ranges and with
 * their neighbours just outside.
 */
#include <gtest/gtest.h>

#include "access/LocalNetwork.h"

namespace {

TEST(LocalNetwork, AdmitsTheWorkgroupsOwnRangesUpToTheirEdges) {
  struct Case {
    AddressOctets address;
    bool local;
  };
  const Case cases[] = {
      {{127, 0, 0, 1}, true},       {{127, 255, 255, 254}, true},  {{126, 255, 255, 255}, false},
      {{10, 0, 0, 0}, true},        {{10, 255, 255, 255}, true},   {{9, 255, 255, 255}, false},
      {{11, 0, 0, 0}, false},       {{172, 15, 255, 255}, false},  {{172, 16, 0, 0}, true},
      {{172, 31, 255, 255}, true},  {{172, 32, 0, 0}, false},      {{192, 168, 0, 0}, true},
      {{192, 168, 255, 255}, true}, {{192, 167, 255, 255}, false}, {{192, 169, 0, 0}, false},
      {{169, 254, 0, 1}, true},     {{169, 253, 255, 255}, false}, {{169, 255, 0, 0}, false},
      {{100, 64, 0, 0}, true},      {{100, 127, 255, 255}, true},  {{100, 63, 255, 255}, false},
      {{100, 128, 0, 0}, false},    {{8, 8, 8, 8}, false},         {{203, 0, 113, 7}, false},
  };
  for (const Case& c : cases) {
    // The int casts make the octets print as numbers, since a uint8_t would be streamed as a
    // character.
    EXPECT_EQ(IsLocalNetworkAddress(c.address), c.local)
        << int(c.address[0]) << "." << int(c.address[1]) << "." << int(c.address[2]) << "." << int(c.address[3]);
  }
}

}  // namespace
