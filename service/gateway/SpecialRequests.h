// The special-request table (section "SpecialRequests"): hosts whose "GET" requests the gateway
// answers with a local response file instead of the site.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct SpecialRequest {
  std::string host;
  std::string file;
};

class SpecialRequestTable {
 public:
  // The table as stored now, from the highest entry down (the order in which it is searched).
  static std::vector<SpecialRequest> ReadTable();
  // The response file of a special host: `host` as the request names it, port included
  // ("portal:8080"), equal to an entry ignoring case; the first match wins.
  static bool Find(const std::vector<SpecialRequest>& table, std::string_view host, std::string& fileName);
  // The same in the table read anew.
  bool Find(std::string_view host, std::string& fileName) const;
};
