#include "service/gateway/SpecialRequests.h"

#include <cctype>
#include <vector>

#include "common/Text.h"
#include "service/settings/Settings.h"

bool SpecialRequestTable::Find(std::string_view requestText, std::string& fileName) const {
  // The table is read anew for every request, into lists of this request's own.
  std::vector<std::string> hosts;
  std::vector<std::string> files;
  const std::int32_t entries = ReadSettingInt("SpecialRequests", "entries", 0);
  for (std::int32_t i = entries - 1; i >= 0; --i) {
    const std::string index = std::to_string(i);
    hosts.push_back(ReadSettingString("SpecialRequests", "request" + index, ""));
    files.push_back(ReadSettingString("SpecialRequests", "responseFile" + index, ""));
  }
  if (hosts.empty()) return false;

  // The host of a "GET http://host/..." request, including any port written after it.
  std::string_view text = requestText;
  std::string_view host;
  if (text.size() >= 4 && EqualsIgnoringCase(text.substr(0, 4), "GET ")) {
    text.remove_prefix(4);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    constexpr std::string_view kHttp = "http://";
    if (text.size() >= kHttp.size() && EqualsIgnoringCase(text.substr(0, kHttp.size()), kHttp)) {
      text.remove_prefix(kHttp.size());
      host = text.substr(0, text.find('/'));
    }
  }
  if (host.empty()) return false;

  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (EqualsIgnoringCase(hosts[i], host)) {
      fileName = files[i];
      return true;
    }
  }
  return false;
}
