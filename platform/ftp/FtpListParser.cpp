/*
 * Turns one line of a LIST answer into a name, size, time and directory flag. ParseFtpListLine
 * strips the line end and picks the form by the first character: a digit leads to ParseDos,
 * anything else to ParseUnix. Both cut the columns into tokens but take the name from the line
 * itself, so that spaces inside it survive. Both write to `info` only once the whole line has been
 * accepted.
 */
#include "platform/ftp/FtpListParser.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <vector>

namespace {

constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::int64_t kDay = 24 * 60 * 60;

struct Token {
  std::string_view text;
  std::size_t end;  // offset just past the token in the line
};

// Stops after `most` tokens, so the words of a long name are not all cut up; the callers use `end`
// to find where the name begins.
std::vector<Token> Tokens(std::string_view line, std::size_t most) {
  std::vector<Token> tokens;
  std::size_t at = 0;
  while (tokens.size() < most) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at >= line.size()) break;
    const std::size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
    tokens.push_back({line.substr(start, at - start), at});
  }
  return tokens;
}

// The whole text must be a number: "12a" fails because parsing stops at the 'a', and a number too
// large for 64 bits fails as well. `value` may have changed even when the result is false.
bool Number(std::string_view text, std::int64_t& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value >= 0;
}

// Zero-based, as tm_mon wants it: "Dec" gives 11. Letters are lowered by hand, so the locale plays
// no part.
int Month(std::string_view text) {
  if (text.size() != 3) return -1;
  std::string lower;
  for (const char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == lower) return static_cast<int>(i);
  }
  return -1;
}

// `month` counts from 0. timegm reads the fields as UTC and carries surplus days over, so February
// 31 becomes a day early in March.
std::int64_t Utc(int year, int month, int day, int hour, int minute) {
  std::tm fields{};
  // A server's listing may name any year, or the year before one that has none: kept to the
  // years a time can show, so that no arithmetic on it overflows.
  fields.tm_year = std::clamp(year, 1900, 9999) - 1900;
  fields.tm_mon = month;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  return static_cast<std::int64_t>(timegm(&fields));
}

int UtcYear(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm fields{};
  gmtime_r(&t, &fields);
  return fields.tm_year + 1900;
}

// "HH:MM" with an optional "AM"/"PM" suffix (DOS form).
bool ClockTime(std::string_view text, int& hour, int& minute) {
  bool pm = false;
  bool am = false;
  if (text.size() > 2) {
    const std::string_view suffix = text.substr(text.size() - 2);
    pm = suffix == "PM" || suffix == "pm";
    am = suffix == "AM" || suffix == "am";
    if (pm || am) text.remove_suffix(2);
  }
  const auto colon = text.find(':');
  std::int64_t h = 0;
  std::int64_t m = 0;
  if (colon == std::string_view::npos || !Number(text.substr(0, colon), h) || !Number(text.substr(colon + 1), m) ||
      h > 23 || m > 59) {
    return false;
  }
  // With a suffix the hour runs from 1 to 12, and 12 is the special case: 12:05AM is 0:05, 12:30PM
  // stays 12:30, and 01:15PM becomes 13:15.
  if ((pm || am) && (h < 1 || h > 12)) return false;
  if (pm && h != 12) h += 12;
  if (am && h == 12) h = 0;
  hour = static_cast<int>(h);
  minute = static_cast<int>(m);
  return true;
}

// Unix: "drwxr-xr-x 2 owner group 4096 Dec 18 10:01 name" (or a year instead of the time). The
// owner or group column may be missing, so the date is found by its month name.
bool ParseUnix(std::string_view line, std::int64_t now, FtpFileInfo& info) {
  const char type = line.empty() ? '\0' : line[0];
  if (line.size() < 10 || std::string_view("-dlbcps").find(type) == std::string_view::npos) return false;
  const std::vector<Token> tokens = Tokens(line, 9);
  // In the example above the month is token 5, with the size before it and the day and time after
  // it. Since those neighbours must fit too, an owner or group called "may" is normally passed
  // over.
  for (std::size_t m = 2; m + 2 < tokens.size(); ++m) {
    const int month = Month(tokens[m].text);
    std::int64_t size = 0;
    std::int64_t day = 0;
    if (month < 0 || !Number(tokens[m - 1].text, size) || !Number(tokens[m + 1].text, day) || day < 1 || day > 31) {
      continue;
    }
    const std::string_view yearOrTime = tokens[m + 2].text;
    std::int64_t when = 0;
    int hour = 0;
    int minute = 0;
    std::int64_t year = 0;
    if (ClockTime(yearOrTime, hour, minute)) {
      int y = UtcYear(now);
      when = Utc(y, month, static_cast<int>(day), hour, minute);
      // The current year is tried first. In January 2026, "Dec 18 10:01" would lie months ahead,
      // so it is placed in 2025; the day of tolerance keeps a server with a slightly fast clock
      // from losing a year.
      if (when > now + kDay) when = Utc(y - 1, month, static_cast<int>(day), hour, minute);
    } else if (Number(yearOrTime, year) && year >= 1900) {
      when = Utc(static_cast<int>(year), month, static_cast<int>(day), 0, 0);
    } else {
      continue;
    }
    // One space separates the date from the name, which may itself begin with spaces.
    std::size_t start = tokens[m + 2].end;
    // Without this test, substr below would throw when the line ends right after the date.
    if (start >= line.size()) return false;
    std::string_view name = line.substr(start + 1);
    // A link is listed as "cur -> /a/b"; only "cur" is its name. It is not marked as a directory,
    // whatever it points to.
    if (type == 'l') {
      const auto arrow = name.find(" -> ");
      if (arrow != std::string_view::npos) name = name.substr(0, arrow);
    }
    if (name.empty()) return false;
    info.name = std::string(name);
    info.size = size;
    info.lastWriteTime = when;
    info.directory = type == 'd';
    return true;
  }
  return false;
}

// DOS: "12-18-26  09:59AM       <DIR>          pub" or "12-18-26  09:59AM   1234 a.txt".
bool ParseDos(std::string_view line, FtpFileInfo& info) {
  const std::vector<Token> tokens = Tokens(line, 3);
  if (tokens.size() < 3) return false;
  const std::string_view date = tokens[0].text;
  // The length is tested first, as the separators are read by index. Both must be the same
  // character, and the month comes before the day.
  if (date.size() < 8 || (date[2] != '-' && date[2] != '/') || date[5] != date[2]) return false;
  std::int64_t month = 0;
  std::int64_t day = 0;
  std::int64_t year = 0;
  if (!Number(date.substr(0, 2), month) || !Number(date.substr(3, 2), day) || !Number(date.substr(6), year) ||
      month < 1 || month > 12 || day < 1 || day > 31) {
    return false;
  }
  // Two-digit years split at 70: "26" gives 2026 and "85" gives 1985. A date of ten characters
  // already has its full year.
  if (date.size() == 8) {
    year += year < 70 ? 2000 : 1900;
  } else if (date.size() != 10) {
    return false;
  }
  int hour = 0;
  int minute = 0;
  if (!ClockTime(tokens[1].text, hour, minute)) return false;
  const std::string_view sizeOrDir = tokens[2].text;
  std::int64_t size = 0;
  const bool directory = sizeOrDir == "<DIR>";
  if (!directory && !Number(sizeOrDir, size)) return false;
  std::size_t start = tokens[2].end;
  while (start < line.size() && line[start] == ' ') ++start;
  if (start >= line.size()) return false;
  info.name = std::string(line.substr(start));
  info.size = size;
  info.lastWriteTime = Utc(static_cast<int>(year), static_cast<int>(month - 1), static_cast<int>(day), hour, minute);
  info.directory = directory;
  return true;
}

}  // namespace

bool ParseFtpListLine(std::string_view line, std::int64_t now, FtpFileInfo& info) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.empty()) return false;
  if (line[0] >= '0' && line[0] <= '9') return ParseDos(line, info);
  return ParseUnix(line, now, info);
}
