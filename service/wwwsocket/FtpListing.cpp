/*
 * Builds the HTML page for an FTP directory and the ftp: URLs that its links carry.
 * BuildFtpListingPage writes each entry's url as it finds it, so the caller fills those in with
 * FtpEntryUrl first, as the gateway does. Two encodings are kept apart: %XX for path segments
 * inside a URL, and HTML escapes for whatever is then placed in the markup. The functions share no
 * state and return new strings.
 */
#include "service/wwwsocket/FtpListing.h"

#include <cctype>
#include <cstdio>

#include "service/wwwsocket/FtpUrl.h"

namespace {

constexpr std::size_t kSizeColumn = 13;
// The indent puts the parent link in the same column as the entry names below it.
constexpr std::size_t kParentIndent = 30;  // the date (16) and the size column (13) and a space

// The entry's date and size once more, after its link, where programs that read listing pages
// look for them (lftp reads "19-Dec-2026 08:04 1234", Apache's form; "-" for a directory). A
// data block is never shown, so the visible line stays date, size, name.
std::string MachineReadableFacts(const FtpEntry& entry) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const Time& t = entry.lastWriteTime;
  // A month outside 1 to 12 is written as "Jan", which keeps the index inside kMonths.
  const int month = t.GetMonth();
  char date[48];
  std::snprintf(date, sizeof date, "%02d-%s-%04d %02d:%02d ", t.GetDay(),
                month >= 1 && month <= 12 ? kMonths[month - 1] : "Jan", t.GetYear(), t.GetHour(), t.GetMinute());
  return "<SCRIPT type=\"text/plain\">" + std::string(date) +
         (entry.directory != 0 ? std::string("-") : std::to_string(entry.size)) + "</SCRIPT>";
}

}  // namespace

// A '/' is encoded too, as %2F, so a path must be split into segments before it comes here.
std::string EncodeUrlSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(segment.size());
  for (const char c : segment) {
    // Unsigned, because isalnum is undefined for negative values and the shift below needs 0 to
    // 255: byte 0xE9 gives digits 14 and 9, "%E9".
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[u >> 4];
      encoded += kHex[u & 0x0F];
    }
  }
  return encoded;
}

std::string FtpEntryUrl(std::string_view host, std::string_view directory, std::string_view name, bool isDirectory) {
  std::string url = "ftp://" + std::string(host);
  while (!directory.empty()) {
    const auto slash = directory.find('/');
    const std::string_view segment = directory.substr(0, slash);
    // Leading, doubled and closing slashes yield empty segments, which are dropped.
    if (!segment.empty()) url += "/" + EncodeUrlSegment(segment);
    if (slash == std::string_view::npos) break;
    directory.remove_prefix(slash + 1);
  }
  url += "/" + EncodeUrlSegment(name);
  if (isDirectory) url += "/";
  return url;
}

// One pass over the input, so the '&' of a replacement is never escaped again: "a<b&c" becomes
// "a&lt;b&amp;c".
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
  // Decoding comes before escaping: "%3Cb%3E" becomes "<b>" and then "&lt;b&gt;". The other order
  // would let decoded markup through.
  const std::string title =
      EscapeHtml(root ? "Root Directory at " + host : "Directory of " + DecodeUrl(uri) + " at " + host);
  // Relative to a directory URL without its closing '/', "./" is the parent.
  const std::string_view parent = uri.ends_with('/') ? "../" : "./";
  std::string page = "<HTML><HEAD><TITLE>" + title + "</TITLE>\r\n";
  page += "<H2>" + title + "</H2><PRE><PRE>" + "\r\n\r\n";
  page += "<HR>";
  if (!root) {
    page += "<PRE>" + std::string(kParentIndent, ' ') + "<A HREF=\"" + std::string(parent) +
            "\"><B>Parent Directory</B></A>\r\n";
  }
  for (const FtpEntry& entry : entries) {
    const std::string date = entry.lastWriteTime.Format("%m/%d/%y %H:%M%p");
    std::string size = std::to_string(entry.size);
    // Size 1234 gets nine spaces in front, matching the 13 characters of "  Directory  ". A longer
    // number is kept whole and pushes its link to the right.
    if (size.size() < kSizeColumn) size.insert(0, kSizeColumn - size.size(), ' ');
    page += "<PRE>" + date;
    page += entry.directory != 0 ? "  Directory  " : size;
    page += " <A HREF=\"" + EscapeHtml(entry.url) + "\">" + EscapeHtml(entry.name) + "</A>";
    page += MachineReadableFacts(entry) + "\r\n";
  }
  return page;
}
