#include "service/adminsocket/AdminCommand.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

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
  return line;
}

bool ParseCommandAddress(std::string_view text, AddressOctets& octets) {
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
  if (!ScanThreeNumbers(dateText, '/', date) || !ScanThreeNumbers(timeText, ':', time)) return false;
  // Numbers outside the calendar carry over; the day must fit the 32-bit count of seconds.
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
  // Leading decimal digits with an optional sign, as atol reads them, without overflowing.
  long long seconds = ScanDecimal(secondsText).Value();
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
  const double value = std::atof(std::string(argument).c_str());
  if (!std::isfinite(value)) return false;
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
