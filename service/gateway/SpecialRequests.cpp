/*
 * Loads the special-request table from the settings and looks hosts up in it. ReadTable stores the
 * entries in reverse, and Find takes the first match, so of two entries for one host the
 * higher-numbered wins.
 */
#include "service/gateway/SpecialRequests.h"

#include "common/Text.h"
#include "settings/SettingsTable.h"

std::vector<SpecialRequest> SpecialRequestTable::ReadTable() {
  std::vector<SpecialRequest> table;
  const std::int32_t entries = Read(kSpecialEntries);
  // With 3 entries the indices read are 2, 1, 0; a count of zero or less gives an empty table.
  for (std::int32_t i = entries - 1; i >= 0; --i)
    table.push_back({Read(kSpecialRequest, i), Read(kSpecialResponseFile, i)});
  return table;
}

bool SpecialRequestTable::Find(const std::vector<SpecialRequest>& table, std::string_view host, std::string& fileName) {
  if (host.empty()) return false;
  for (const SpecialRequest& entry : table) {
    if (SameHostName(entry.host, host)) {
      fileName = entry.file;
      return true;
    }
  }
  // Without a match fileName keeps what the caller had in it.
  return false;
}

bool SpecialRequestTable::Find(std::string_view host, std::string& fileName) const {
  // The empty host is tested here too, which spares reading the whole table for it.
  return !host.empty() && Find(ReadTable(), host, fileName);
}
