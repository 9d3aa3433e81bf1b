/*
 * Turns a link status snapshot into "name=value" text, back again, and into a sentence for people.
 * The publisher keeps the last snapshot under its lock and, when it has a file, writes the
 * formatted text there. The formatter flattens free text to one line because the parser splits at
 * line breaks. The parser takes names in any order but gives no result at all if a value it knows
 * is malformed.
 */
#include "service/gateway/LinkStatus.h"

#include <charconv>

#include "platform/service/RuntimeFolder.h"

namespace {

// A value is one line: a name (an entry, a reason) never carries a line break into the file.
std::string OneLine(std::string_view text) {
  // The limit of 512 counts bytes, not characters, and applies before the breaks are replaced.
  // Each break byte becomes one space, so "a\r\nb" keeps its length and gets two spaces.
  std::string line(text.substr(0, 512));
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

template <typename Number>
bool ReadNumber(std::string_view text, Number& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: "12" reads, while "12x", " 12", an empty value or one too
  // large for the type fails.
  return error == std::errc() && end == text.data() + text.size();
}

std::string Browsers(std::uint32_t count) {
  if (count == 0) return "no browsers";
  return std::to_string(count) + (count == 1 ? " browser" : " browsers");
}

}  // namespace

std::string_view LinkStateName(LinkState state) {
  switch (state) {
    case LinkState::Dialling: return "dialling";
    case LinkState::Up: return "up";
    default: return "down";
  }
}

std::string FormatLinkStatus(const LinkStatus& s) {
  std::string text;
  text += "link=" + std::string(LinkStateName(s.link)) + "\n";
  text += "since=" + std::to_string(s.since) + "\n";
  text += std::string("paused=") + (s.paused ? "1" : "0") + "\n";
  text += "entry=" + OneLine(s.entry) + "\n";
  text += "browsers=" + std::to_string(s.browsers) + "\n";
  text += "dial-failures=" + std::to_string(s.dialFailures) + "\n";
  text += "failure=" + OneLine(s.failure) + "\n";
  text += "pid=" + std::to_string(s.pid) + "\n";
  text += "port=" + std::to_string(s.port) + "\n";
  return text;
}

std::optional<LinkStatus> ParseLinkStatus(std::string_view text) {
  LinkStatus s;
  bool sawLink = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A last line without a break is still read: find gives npos, the line is all that remains,
    // and the emptied text ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Only the first "=" separates, so "entry=a=b" gives the entry "a=b".
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    bool good = true;
    if (name == "link") {
      sawLink = true;
      if (value == "up") {
        s.link = LinkState::Up;
      } else if (value == "dialling") {
        s.link = LinkState::Dialling;
      } else {
        good = value == "down";
      }
    } else if (name == "since") {
      good = ReadNumber(value, s.since);
    } else if (name == "paused") {
      good = value == "0" || value == "1";
      s.paused = value == "1";
    } else if (name == "entry") {
      s.entry = value;
    } else if (name == "browsers") {
      good = ReadNumber(value, s.browsers);
    } else if (name == "dial-failures") {
      good = ReadNumber(value, s.dialFailures);
    } else if (name == "failure") {
      s.failure = value;
    } else if (name == "pid") {
      good = ReadNumber(value, s.pid);
    } else if (name == "port") {
      good = ReadNumber(value, s.port);
    }
    if (!good) return std::nullopt;
  }
  if (!sawLink) return std::nullopt;
  return s;
}

std::string DescribeLinkStatus(const LinkStatus& s) {
  std::string text;
  if (s.paused) text = "paused, ";
  switch (s.link) {
    case LinkState::Up: text += s.entry.empty() ? "link up" : "link up (" + s.entry + ")"; break;
    case LinkState::Dialling: text += s.entry.empty() ? "dialling" : "dialling " + s.entry; break;
    default: text += "link down"; break;
  }
  // A paused gateway still tells its link state: "paused, link down, no browsers".
  return text + ", " + Browsers(s.browsers);
}

LinkStatusPublisher::LinkStatusPublisher(std::string file) : file_(std::move(file)) {}

LinkStatusPublisher::~LinkStatusPublisher() {
  // A state file left behind would tell the desktop of a gateway that no longer runs.
  if (!file_.empty()) RemoveRuntimeFile(file_);
}

void LinkStatusPublisher::Publish(const LinkStatus& status) {
  std::lock_guard guard(lock_);
  // An unchanged status is skipped only if its last write succeeded; after a failed one,
  // publishing the same status again retries the file.
  if (written_ && status == current_) return;
  current_ = status;
  // Written under the lock: two changes never land in the file in the other order.
  if (!file_.empty()) written_ = ReplaceFileAtomically(file_, FormatLinkStatus(status));
}

LinkStatus LinkStatusPublisher::Current() const {
  // The copy is made under the lock that Publish holds while writing, so a caller may wait for the
  // file.
  std::lock_guard guard(lock_);
  return current_;
}
