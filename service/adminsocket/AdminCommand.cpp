#include "service/adminsocket/AdminCommand.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "common/DateTime.h"
#include "common/IPv4Address.h"
#include "common/Text.h"

namespace {

// Splits at the first space: before it, and after it; without one, "" and the whole text.
void SplitAtSpace(std::string_view text, std::string_view& before, std::string_view& after) {
  const auto space = text.find(' ');
  if (space == std::string_view::npos) {
    before = {};
    after = text;
  } else {
    before = text.substr(0, space);
    after = text.substr(space + 1);
  }
}

bool InTimeRange(const Time& time) { return time.GetTime() >= 0 && time.GetTime() <= INT32_MAX; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the run of decimal digits at the start of the text.
std::size_t DigitRun(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && IsDigit(text[n])) ++n;
  return n;
}

// Three unsigned decimal numbers with the separator between them and nothing around them.
bool ScanThreeFields(std::string_view text, char separator, int (&numbers)[3]) {
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != separator) return false;
      text.remove_prefix(1);
    }
    const std::size_t digits = DigitRun(text);
    if (digits == 0 || digits > 9) return false;
    std::from_chars(text.data(), text.data() + digits, numbers[i]);
    text.remove_prefix(digits);
  }
  return text.empty();
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// A date and a time of day that exist on the calendar and the clock: 32/13/2026 25:61:61 would
// otherwise carry over into another date than the one the operator wrote.
bool IsCalendarDateAndTime(const int (&date)[3], const int (&time)[3]) {
  const int day = date[0], month = date[1], year = date[2];
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
  return time[0] <= 23 && time[1] <= 59 && time[2] <= 59;
}

// A whole number of seconds: an optional sign, then decimal digits only.
bool ScanSeconds(std::string_view text, long long& seconds) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || DigitRun(text) != text.size()) return false;
  seconds = ScanDecimal(text).Value();  // held at a bound far past the 32-bit range
  if (negative) seconds = -seconds;
  return true;
}

// An unsigned decimal number, a fraction and an exponent allowed (the shortest form of a double,
// as the operator's console writes it), with nothing after it.
bool IsRateText(std::string_view text) {
  std::size_t i = DigitRun(text);
  if (i == 0) return false;
  if (i < text.size() && text[i] == '.') {
    const std::size_t fraction = DigitRun(text.substr(i + 1));
    if (fraction == 0) return false;
    i += 1 + fraction;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t exponent = DigitRun(text.substr(i));
    if (exponent == 0) return false;
    i += exponent;
  }
  return i == text.size();
}

}  // namespace

AdminCommandLine SplitCommandText(std::string_view text) {
  const auto end = text.find("\r\n");
  const auto space = text.find(' ');
  AdminCommandLine line;
  line.word = text.substr(0, space != std::string_view::npos ? space : end);
  const std::size_t argumentEnd = text.size() >= 2 ? text.size() - 2 : 0;
  if (space != std::string_view::npos) {
    if (space + 1 < argumentEnd) line.argument = text.substr(space + 1, argumentEnd - (space + 1));
  } else {
    line.argument = text.substr(0, argumentEnd);
  }
  // A second request received with the first is not part of the first one's argument: only the
  // first line is read, and it must mean what it says.
  line.argument = line.argument.substr(0, line.argument.find("\r\n"));
  return line;
}

bool ParseCommandAddress(std::string_view text, AddressOctets& octets) {
  // A leading zero ("010") is read as octal by some parsers and matches no record the gateway
  // writes: such an address is not the one the operator meant.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '0' && IsDigit(text[i + 1]) && (i == 0 || text[i - 1] == '.')) return false;
  }
  return text == Trim(text) && ParseStrictAddress(text, octets);
}

bool ParseSetArgument(std::string_view argument, std::string& address, Time& expiry) {
  std::string_view addressText, rest, dateText, timeText;
  SplitAtSpace(argument, addressText, rest);
  SplitAtSpace(rest, dateText, timeText);
  AddressOctets octets{};
  if (!ParseCommandAddress(addressText, octets)) return false;

  int date[3] = {};  // day, month, year
  int time[3] = {};  // hour, minute, second
  if (!ScanThreeFields(dateText, '/', date) || !ScanThreeFields(timeText, ':', time)) return false;
  if (!IsCalendarDateAndTime(date, time)) return false;
  // The day must fit the 32-bit count of seconds.
  const Time midnight(date[2], date[1], date[0], 0, 0, 0);
  if (!InTimeRange(midnight)) return false;
  const Time made(midnight.GetYear(), midnight.GetMonth(), midnight.GetDay(), time[0], time[1], time[2]);
  if (!InTimeRange(made)) return false;
  address = std::string(addressText);
  expiry = made;
  return true;
}

bool ParseGiveArgument(std::string_view argument, Time now, std::string& address, Time& expiry) {
  std::string_view addressText, secondsText;
  SplitAtSpace(argument, addressText, secondsText);
  AddressOctets octets{};
  if (!ParseCommandAddress(addressText, octets)) return false;
  long long seconds = 0;
  if (!ScanSeconds(secondsText, seconds)) return false;
  // An expiry is stored as a 32-bit count: the sum, computed where it cannot overflow, is held at
  // that range's ends.
  constexpr long long kSpan = 1LL << 33;
  seconds = std::clamp(seconds, -kSpan, kSpan);
  const long long base = std::clamp<long long>(now.GetTime(), -kSpan, kSpan);
  address = std::string(addressText);
  expiry = Time(std::clamp<long long>(base + seconds, INT32_MIN, INT32_MAX));
  return true;
}

bool ParseRateArgument(std::string_view argument, double& rate) {
  if (!IsRateText(argument)) return false;
  double value = 0;
  const auto [end, error] = std::from_chars(argument.data(), argument.data() + argument.size(), value);
  if (error != std::errc() || end != argument.data() + argument.size() || !std::isfinite(value)) return false;
  rate = value;
  return true;
}

bool IsPermittedPeer(std::string_view address, std::string_view permittedPeers) {
  AddressOctets peer{};
  if (!ParseStrictAddress(address, peer)) return false;
  for (const std::string_view entry : SplitList(permittedPeers)) {
    const auto dash = entry.find('-');
    AddressOctets from{}, to{};
    if (dash == std::string_view::npos) {
      if (!ParseStrictAddress(entry, from)) continue;
      to = from;
    } else if (!ParseStrictAddress(entry.substr(0, dash), from) || !ParseStrictAddress(entry.substr(dash + 1), to)) {
      continue;
    }
    if (CompareAddresses(peer, from) >= 0 && CompareAddresses(peer, to) <= 0) return true;
  }
  return false;
}
