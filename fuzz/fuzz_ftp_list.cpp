// FTP LIST answers from a server: every line read by the listing parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/ftp/FtpListParser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::int64_t kNow = 1'780'000'000;  // June 2026
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    FtpFileInfo info;
    // A line that names an entry names it with something.
    if (ParseFtpListLine(line, kNow, info) && info.name.empty()) __builtin_trap();
  }
  return 0;
}
