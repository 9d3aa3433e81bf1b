#include "service/wwwsocket/AnswerHead.h"

#include <algorithm>
#include <array>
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

// The lines of a complete head, each without its CR LF or bare LF, the field lines repaired: a
// folded line joins the one before it with one space, and white space between a name and its
// colon goes. False when a CR or NUL stands inside a line, the blank line is missing or not last,
// a fold has no field before it, or a line is no field line even so.
bool SplitLines(std::string_view head, std::string_view& statusLine, FieldLines& fields) {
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
      continue;
    }
    if (IsBlank(line.front())) {
      if (fields.empty()) return false;
      std::pmr::string& previous = fields.back();
      while (!previous.empty() && IsBlank(previous.back())) previous.pop_back();
      previous += ' ';
      previous += Trim(line);
      continue;
    }
    std::pmr::string& repaired = fields.emplace_back(line);
    const auto colon = repaired.find(':');
    if (colon != std::string::npos) {
      std::size_t nameEnd = colon;
      while (nameEnd > 0 && IsBlank(repaired[nameEnd - 1])) --nameEnd;
      repaired.erase(nameEnd, colon - nameEnd);
    }
    std::string_view name;
    std::string_view value;
    if (!SplitField(repaired, name, value)) return false;
  }
  return false;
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

int AnswerStatus(std::string_view head) { return StatusOf(head.substr(0, head.find_first_of("\r\n"))); }

bool ParseAnswerHead(std::string_view head, bool toHead, AnswerHead& parsed) {
  parsed = AnswerHead(parsed.Memory());
  std::string_view line;
  // Most heads have fewer lines: one allocation, not one per doubling.
  parsed.fields.reserve(16);
  if (!SplitLines(head, line, parsed.fields)) return false;
  parsed.headBytes = head.size();
  const int status = StatusOf(line);
  if (status == 0) return false;
  parsed.statusLine.assign(line);
  parsed.version.assign(line.substr(0, 8));
  parsed.status = status;

  bool lengthPresent = false;
  if (!ReadContentLength(parsed.fields, lengthPresent, parsed.contentLength)) return false;
  std::string_view lastCoding;
  bool encoded = false;
  for (const std::pmr::string& field : parsed.fields) {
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
  // The codings of every Transfer-Encoding field, in order. The last chunked coding frames the
  // body: the gateway takes it off for a browser without transfer codings.
  const auto forEachCoding = [&head](const auto& take) {
    for (const std::pmr::string& field : head.fields) {
      std::string_view value;
      if (!IsFieldNamed(field, "Transfer-Encoding", value)) continue;
      ForEachListEntry(value, ',', take);
    }
  };
  std::size_t count = 0;
  forEachCoding([&count](std::string_view) { ++count; });
  if (count == 0) return {};
  if (head.framing == BodyFraming::kChunked) --count;
  const bool knowsCodings = KnowsTransferCodings(requestVersion);
  std::string unread;
  std::size_t index = 0;
  forEachCoding([&](std::string_view coding) {
    if (index++ >= count) return;
    const bool read = knowsCodings && (EqualsIgnoringCase(coding, "chunked") || ListHasToken(requestTe, coding));
    if (read) return;
    if (!unread.empty()) unread += ", ";
    unread += coding;
  });
  return unread;
}

std::pmr::string HeadForBrowser(const AnswerHead& head, bool codings, std::pmr::memory_resource* memory,
                                std::size_t room) {
  // The fields the Connection lines name are for this hop only. Their values are kept aside (a
  // head with more Connection lines than that is looked through again for every field).
  std::array<std::string_view, 4> connection;
  std::size_t connections = 0;
  for (const std::pmr::string& field : head.fields) {
    std::string_view value;
    if (IsFieldNamed(field, "Connection", value)) {
      if (connections < connection.size()) connection[connections] = value;
      ++connections;
    }
  }
  const auto namedByConnection = [&](std::string_view name) {
    if (connections <= connection.size()) {
      return std::any_of(connection.begin(), connection.begin() + static_cast<std::ptrdiff_t>(connections),
                         [name](std::string_view value) { return ListHasToken(value, name); });
    }
    return std::any_of(head.fields.begin(), head.fields.end(), [name](std::string_view field) {
      std::string_view value;
      return IsFieldNamed(field, "Connection", value) && ListHasToken(value, name);
    });
  };
  const bool chunked = head.framing == BodyFraming::kChunked;
  std::pmr::string text(memory);
  text.reserve(head.headBytes + 32 + room);  // the head as it came, the Connection line, the caller's
  text += head.statusLine;
  text += "\r\n";
  for (const std::pmr::string& field : head.fields) {
    const std::string_view name = FieldName(field);
    if (EqualsIgnoringCase(name, "Connection") || EqualsIgnoringCase(name, "Keep-Alive") ||
        EqualsIgnoringCase(name, "Proxy-Connection")) {
      continue;
    }
    if (chunked && EqualsIgnoringCase(name, "Content-Length")) continue;
    if (!codings && EqualsIgnoringCase(name, "Transfer-Encoding")) continue;
    // The framing fields stay whatever Connection names: the browser must find the end too.
    const bool framing = EqualsIgnoringCase(name, "Content-Length") || EqualsIgnoringCase(name, "Transfer-Encoding");
    if (!framing && connections != 0 && namedByConnection(name)) continue;
    text += field;
    text += "\r\n";
  }
  text += "Connection: close\r\n\r\n";
  return text;
}
