// The string-table entries the Remote Access routines look up, for the test program alone.
#include "common/ResourceString.h"

std::string LoadResourceString(unsigned id) {
  switch (id) {
    case 1029: return "libqgras.so";
    case 5657: return "RasEnumConnectionsA";
    case 5659: return "RasGetConnectStatusA";
    case 5660: return "RasHangUpA";
    case 5661: return "RasGetEntryDialParamsA";
    case 5662: return "RasDialA";
    default: return "";
  }
}
