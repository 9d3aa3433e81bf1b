/*
 * Supplies two fixed marker times, each built once on first call.
 */
#include "service/gateway/MachineInfo.h"

Time NeverExpires() {
  static const Time never(2036, 12, 31, 23, 59, 0);
  return never;
}

Time NeverActivated() {
  static const Time never(1971, 1, 1, 0, 0, 0);
  return never;
}
