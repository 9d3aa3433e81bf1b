#include "service/gateway/SpecialRequests.h"

#include <vector>

#include "common/Text.h"
#include "settings/SettingsTable.h"

bool SpecialRequestTable::Find(std::string_view host, std::string& fileName) const {
  if (host.empty()) return false;
  // The table is read anew for every request, into lists of this request's own.
  std::vector<std::string> hosts;
  std::vector<std::string> files;
  const std::int32_t entries = Read(kSpecialEntries);
  for (std::int32_t i = entries - 1; i >= 0; --i) {
    hosts.push_back(Read(kSpecialRequest, i));
    files.push_back(Read(kSpecialResponseFile, i));
  }
  if (hosts.empty()) return false;

  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (EqualsIgnoringCase(hosts[i], host)) {
      fileName = files[i];
      return true;
    }
  }
  return false;
}
