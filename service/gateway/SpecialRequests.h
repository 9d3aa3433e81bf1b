// The special-request table (section "SpecialRequests"): hosts whose "GET" requests the gateway
// answers with a local response file instead of the site.
#pragma once

#include <string>
#include <string_view>

class SpecialRequestTable {
 public:
  // The response file of a special host: `host` as the request names it, port included
  // ("portal:8080"), equal to an entry ignoring case. The table is read anew for every request,
  // into lists of that request's own, so it needs no lock.
  bool Find(std::string_view host, std::string& fileName) const;
};
