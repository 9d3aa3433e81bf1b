// Decoding of the %xx escapes in the file-name part of an ftp: URL, and its typecode.
#include "service/wwwsocket/FtpUrl.h"

#include "common/Text.h"

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string DecodeUrl(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (;;) {
    const auto percent = text.find('%');
    if (percent == std::string_view::npos) break;
    decoded += text.substr(0, percent);
    const int value = percent + 2 < text.size() ? HexValue(text.substr(percent + 1, 2)) : -1;
    if (value < 0) {
      // Not an escape: the '%' stays as it was written.
      decoded += '%';
      text.remove_prefix(percent + 1);
      continue;
    }
    if (value != 0) decoded += static_cast<char>(value);
    text.remove_prefix(percent + 3);
  }
  decoded += text;
  return decoded;
}

int HexValue(std::string_view text) {
  if (text.size() > 7) return -1;
  int value = 0;
  int weight = 1;
  for (auto it = text.rbegin(); it != text.rend(); ++it) {
    const int digit = HexDigit(*it);
    if (digit < 0) return -1;
    value += digit * weight;
    weight *= 16;
  }
  return value;
}

FtpTypecode TakeFtpTypecode(std::string& path) {
  constexpr std::string_view kKey = ";type=";
  // The typecode holds no '/': found at the end, it is in the last segment.
  if (path.size() < kKey.size() + 1) return FtpTypecode::kNone;
  const std::size_t at = path.size() - kKey.size() - 1;
  if (!EqualsIgnoringCase(std::string_view(path).substr(at, kKey.size()), kKey)) return FtpTypecode::kNone;
  FtpTypecode type = FtpTypecode::kNone;
  switch (path.back()) {
    case 'a':
    case 'A': type = FtpTypecode::kAscii; break;
    case 'i':
    case 'I': type = FtpTypecode::kImage; break;
    case 'd':
    case 'D': type = FtpTypecode::kDirectory; break;
    default: return FtpTypecode::kNone;
  }
  path.erase(at);
  return type;
}
