// The HTML page that shows an FTP directory to the browser.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/wwwsocket/FtpEntry.h"

// The listing page for `uri` on `host`: title, parent-directory line (not for "/"), one line per
// entry with date, size or "  Directory  ", and a link. Names and URLs come from the FTP server
// and are escaped, so they show as text and never as markup.
std::string BuildFtpListingPage(const std::string& uri, const std::vector<FtpEntry>& entries, const std::string& host);

// Text made safe to stand in HTML text or in a double- or single-quoted attribute.
std::string EscapeHtml(std::string_view text);
