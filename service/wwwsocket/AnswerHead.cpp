#include "service/wwwsocket/AnswerHead.h"

#include <algorithm>
#include <cctype>

#include "common/Text.h"

namespace {

constexpr std::string_view kVersionPrefix = "HTTP/";

std::string_view FieldName(std::string_view line) { return line.substr(0, line.find(':')); }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// "HTTP/x.y SP 3DIGIT [SP reason]": the status code, or 0 for a line that is no status line.
int StatusOf(std::string_view line) {
  const auto digit = [&line](std::size_t i) { return std::isdigit(static_cast<unsigned char>(line[i])) != 0; };
  if (line.size() < 12 || !line.starts_with(kVersionPrefix) || !digit(5) || line[6] != '.' || !digit(7) ||
      line[8] != ' ' || !digit(9) || !digit(10) || !digit(11) || (line.size() > 12 && line[12] != ' ')) {
    return 0;
  }
  const int status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  return status >= 100 ? status : 0;
}

// The lines of a complete head, each without its CR LF or bare LF; the blank line is not among
// them. False when a CR or NUL stands inside a line, or the blank line is missing or not last.
bool SplitLines(std::string_view head, std::string_view& statusLine, std::vector<std::string_view>& lines) {
  bool first = true;
  while (!head.empty()) {
    const auto lf = head.find('\n');
    if (lf == std::string_view::npos) return false;
    std::string_view line = head.substr(0, lf);
    head.remove_prefix(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A CR or NUL left inside would end the line for one reader and not for another. (Two
    // searches of one byte each: find_first_of would search the set once for every byte.)
    if (line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos) return false;
    if (line.empty()) return !first && head.empty();  // the blank line
    if (first) {
      statusLine = line;
      first = false;
    } else {
      lines.push_back(line);
    }
  }
  return false;
}

// The field lines, repaired: a folded line joins the one before it with one space, and white
// space between a name and its colon goes. False for a fold with no field before it or a line
// that is no field line even so.
bool RepairFields(const std::vector<std::string_view>& lines, std::vector<std::string>& fields) {
  for (const std::string_view line : lines) {
    if (IsBlank(line.front())) {
      if (fields.empty()) return false;
      std::string& previous = fields.back();
      while (!previous.empty() && IsBlank(previous.back())) previous.pop_back();
      previous += ' ';
      previous += Trim(line);
      continue;
    }
    std::string repaired(line);
    const auto colon = repaired.find(':');
    if (colon != std::string::npos) {
      std::size_t nameEnd = colon;
      while (nameEnd > 0 && IsBlank(repaired[nameEnd - 1])) --nameEnd;
      repaired.erase(nameEnd, colon - nameEnd);
    }
    std::string_view name;
    std::string_view value;
    if (!SplitField(repaired, name, value)) return false;
    fields.push_back(std::move(repaired));
  }
  return true;
}

}  // namespace

HeadProgress FindAnswerHeadEnd(std::string_view text, std::size_t& end, std::size_t from) {
  // What has come of the first line must still be able to start a status line.
  const std::size_t prefix = std::min(text.size(), kVersionPrefix.size());
  if (text.substr(0, prefix) != kVersionPrefix.substr(0, prefix)) return HeadProgress::kMalformed;
  const auto firstLf = text.find('\n');
  if (firstLf == std::string_view::npos) return HeadProgress::kIncomplete;
  std::string_view first = text.substr(0, firstLf);
  if (first.ends_with('\r')) first.remove_suffix(1);
  if (StatusOf(first) == 0) return HeadProgress::kMalformed;
  // The blank line is an LF followed by LF or by CR LF: the last two bytes looked at before are
  // looked at again.
  for (std::size_t i = std::max(from >= 2 ? from - 2 : 0, firstLf); i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    if (BlankLineFollows(text, i, end)) return HeadProgress::kComplete;
  }
  return HeadProgress::kIncomplete;
}

bool ParseAnswerHead(std::string_view head, bool toHead, AnswerHead& parsed) {
  parsed = AnswerHead{};
  std::string_view line;
  std::vector<std::string_view> lines;
  // Most heads have fewer lines: one allocation each, not one per doubling.
  lines.reserve(16);
  parsed.fields.reserve(16);
  if (!SplitLines(head, line, lines) || !RepairFields(lines, parsed.fields)) return false;
  parsed.headBytes = head.size();
  const int status = StatusOf(line);
  if (status == 0) return false;
  parsed.statusLine = std::string(line);
  parsed.version = std::string(line.substr(0, 8));
  parsed.status = status;

  bool lengthPresent = false;
  if (!ReadContentLength(parsed.fields, lengthPresent, parsed.contentLength)) return false;
  std::string_view lastCoding;
  bool encoded = false;
  for (const std::string& field : parsed.fields) {
    std::string_view value;
    if (IsFieldNamed(field, "Transfer-Encoding", value)) {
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

std::string CodingsBrowserCannotRead(const AnswerHead& head, std::string_view requestVersion,
                                     std::string_view requestTe) {
  std::vector<std::string_view> codings;
  for (const std::string& field : head.fields) {
    std::string_view value;
    if (!IsFieldNamed(field, "Transfer-Encoding", value)) continue;
    for (const std::string_view coding : SplitList(value, ',')) codings.push_back(coding);
  }
  // The last chunked coding frames the body: the gateway takes it off for a browser without
  // transfer codings.
  if (head.framing == BodyFraming::kChunked && !codings.empty()) codings.pop_back();
  const bool knowsCodings = KnowsTransferCodings(requestVersion);
  std::string unread;
  for (const std::string_view coding : codings) {
    const bool read = knowsCodings && (EqualsIgnoringCase(coding, "chunked") || ListHasToken(requestTe, coding));
    if (read) continue;
    if (!unread.empty()) unread += ", ";
    unread += coding;
  }
  return unread;
}

std::string HeadForBrowser(const AnswerHead& head, bool codings) {
  // The fields the Connection lines name are for this hop only.
  std::vector<std::string_view> named;
  for (const std::string& field : head.fields) {
    std::string_view value;
    if (!IsFieldNamed(field, "Connection", value)) continue;
    for (const std::string_view token : SplitList(value, ',')) named.push_back(token);
  }
  const bool chunked = head.framing == BodyFraming::kChunked;
  std::string text;
  text.reserve(head.headBytes + 32);  // the head as it came, and the Connection line
  text += head.statusLine;
  text += "\r\n";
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
