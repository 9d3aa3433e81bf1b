// The Remote Access routines bind their library and functions through the gateway's table.
#include "resources/service/ServiceStrings.h"

namespace {
const bool registered = [] {
  RegisterStringTable(ServiceStringTable());
  return true;
}();
}  // namespace
