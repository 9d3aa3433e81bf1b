#include "service/wwwsocket/AnswerHead.h"

#include <cctype>

#include "common/Text.h"

namespace {

std::string_view FieldName(std::string_view line) { return line.substr(0, line.find(':')); }

}  // namespace

bool ParseAnswerHead(std::string_view head, bool toHead, AnswerHead& parsed) {
  parsed = AnswerHead{};
  std::string_view line;
  if (!SplitFieldLines(head, line, parsed.fields)) return false;
  parsed.headBytes = head.size();
  // HTTP/x.y SP 3DIGIT [SP reason]
  if (line.size() < 12 || !line.starts_with("HTTP/") || !std::isdigit(static_cast<unsigned char>(line[5])) ||
      line[6] != '.' || !std::isdigit(static_cast<unsigned char>(line[7])) || line[8] != ' ') {
    return false;
  }
  int status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return false;
    status = status * 10 + (line[i] - '0');
  }
  if (status < 100 || (line.size() > 12 && line[12] != ' ')) return false;
  parsed.statusLine = std::string(line);
  parsed.version = std::string(line.substr(0, 8));
  parsed.status = status;

  bool lengthPresent = false;
  if (!ReadContentLength(parsed.fields, lengthPresent, parsed.contentLength)) return false;
  std::string_view lastCoding;
  bool encoded = false;
  for (const std::string& field : parsed.fields) {
    std::string_view name;
    std::string_view value;
    if (SplitField(field, name, value) && EqualsIgnoringCase(name, "Transfer-Encoding")) {
      encoded = true;
      lastCoding = LastListMember(value);
    }
  }
  if (toHead || (status >= 100 && status < 200) || status == 204 || status == 304) {
    parsed.framing = BodyFraming::kNone;
  } else if (encoded) {
    // Another last coding than chunked leaves the end to the server's close.
    parsed.framing = EqualsIgnoringCase(lastCoding, "chunked") ? BodyFraming::kChunked : BodyFraming::kClose;
  } else if (lengthPresent) {
    parsed.framing = parsed.contentLength > 0 ? BodyFraming::kLength : BodyFraming::kNone;
  } else {
    parsed.framing = BodyFraming::kClose;
  }
  return true;
}

std::string HeadForBrowser(const AnswerHead& head, bool codings) {
  // The fields the Connection lines name are for this hop only.
  std::vector<std::string_view> named;
  for (const std::string& field : head.fields) {
    std::string_view name;
    std::string_view value;
    if (!SplitField(field, name, value) || !EqualsIgnoringCase(name, "Connection")) continue;
    while (!value.empty()) {
      const auto comma = value.find(',');
      const std::string_view token = Trim(value.substr(0, comma));
      if (!token.empty()) named.push_back(token);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  const bool chunked = head.framing == BodyFraming::kChunked;
  std::string text = head.statusLine + "\r\n";
  for (const std::string& field : head.fields) {
    const std::string_view name = FieldName(field);
    if (EqualsIgnoringCase(name, "Connection") || EqualsIgnoringCase(name, "Keep-Alive") ||
        EqualsIgnoringCase(name, "Proxy-Connection")) {
      continue;
    }
    if (chunked && EqualsIgnoringCase(name, "Content-Length")) continue;
    if (!codings && EqualsIgnoringCase(name, "Transfer-Encoding")) continue;
    // The framing fields stay whatever Connection names: the browser must find the end too.
    const bool framing = EqualsIgnoringCase(name, "Content-Length") || EqualsIgnoringCase(name, "Transfer-Encoding");
    bool hopByHop = false;
    for (const std::string_view token : named) hopByHop = hopByHop || EqualsIgnoringCase(name, token);
    if (hopByHop && !framing) continue;
    text += field;
    text += "\r\n";
  }
  text += "Connection: close\r\n\r\n";
  return text;
}
