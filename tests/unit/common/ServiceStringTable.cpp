// The helpers look their texts up in the gateway program's table, registered as QGSvc does.
#include "resources/service/ServiceStrings.h"

namespace {
const bool registered = [] {
  RegisterStringTable(ServiceStringTable());
  return true;
}();
}  // namespace
