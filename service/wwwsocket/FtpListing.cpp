#include "service/wwwsocket/FtpListing.h"

namespace {

constexpr std::size_t kSizeColumn = 13;
constexpr std::size_t kParentIndent = 30;  // the date (16) and the size column (13) and a space

}  // namespace

std::string EscapeHtml(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

std::string BuildFtpListingPage(const std::string& uri, const std::vector<FtpEntry>& entries, const std::string& host) {
  const bool root = uri == "/";
  const std::string title = root ? "Root Directory at " + host : "Directory of " + uri + " at " + host;
  std::string page = "<HTML><HEAD><TITLE>" + title + "</TITLE>\r\n";
  page += "<H2>" + title + "</H2><PRE><PRE>" + "\r\n\r\n";
  page += "<HR>";
  if (!root) {
    page += "<PRE>" + std::string(kParentIndent, ' ') + "<A HREF=\"../\"><B>Parent Directory</B></A>";
  }
  for (const FtpEntry& entry : entries) {
    const std::string date = entry.lastWriteTime.Format("%m/%d/%y %H:%M%p");
    std::string size = std::to_string(static_cast<long>(entry.size));
    if (size.size() < kSizeColumn) size.insert(0, kSizeColumn - size.size(), ' ');
    page += "<PRE>" + date;
    page += entry.directory != 0 ? "  Directory  " : size;
    page += " <A HREF=\"" + EscapeHtml(entry.url) + "\">" + EscapeHtml(entry.name) + "</A>\r\n";
  }
  return page;
}
