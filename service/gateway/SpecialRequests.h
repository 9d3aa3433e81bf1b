// The special-request table (section "SpecialRequests"): hosts whose "GET" requests the gateway
// answers with a local response file instead of the site.
#pragma once

#include <string>
#include <string_view>

class SpecialRequestTable {
 public:
  // The response file for a "GET http://<host>/..." request whose host (with any port written
  // after it) equals an entry, ignoring case. The table is read anew for every request, into
  // lists of that request's own, so it needs no lock.
  bool Find(std::string_view requestText, std::string& fileName) const;
};
