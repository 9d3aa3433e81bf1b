// The HTML page that shows an FTP directory to the browser.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/wwwsocket/FtpEntry.h"

// The listing page for `uri` (as the browser wrote it, %-encoded) on `host`: title,
// parent-directory line (not for "/"), one line per entry with date, size or "  Directory  ",
// and a link. The title shows the decoded path; it, the names and the URLs are escaped, so they
// show as text and never as markup.
std::string BuildFtpListingPage(const std::string& uri, const std::vector<FtpEntry>& entries, const std::string& host);

// The ftp: URL of an entry of `directory` (decoded, as the server names it): every path segment
// %-encoded, a directory with a closing '/'.
std::string FtpEntryUrl(std::string_view host, std::string_view directory, std::string_view name, bool isDirectory);

// A path segment with every byte but letters, digits and "-._~" written as %XX.
std::string EncodeUrlSegment(std::string_view segment);

// Text made safe to stand in HTML text or in a double- or single-quoted attribute.
std::string EscapeHtml(std::string_view text);
