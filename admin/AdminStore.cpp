/*
 * Passes writes on to the settings functions and remembers whether one failed.
 */
#include "admin/AdminStore.h"

#include "settings/Settings.h"

bool AdminStore::Done(bool written) {
  if (!written) failed_ = true;
  return written;
}

bool AdminStore::WriteInt(std::string_view section, std::string_view name, std::int32_t value) {
  // While read-only, nothing is written and Done() is not reached, so the false result leaves no
  // failure to report.
  return !readOnly_ && Done(WriteSettingInt(section, name, value));
}

bool AdminStore::WriteString(std::string_view section, std::string_view name, std::string_view value) {
  return !readOnly_ && Done(WriteSettingString(section, name, value));
}

bool AdminStore::SaveAccess(const AccessList& list, int allowAll) {
  return !readOnly_ && Done(SaveAccessList(list, allowAll));
}

bool AdminStore::TakeFailureToReport() {
  if (!failed_ || reported_) return false;
  reported_ = true;
  return true;
}
