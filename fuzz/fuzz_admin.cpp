// The administration grammar on arbitrary command text: the split into word and argument, the
// arguments of SET, GIVE and RATE, and the text read as a permitted-peers list.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/IPv4Address.h"
#include "service/adminsocket/AdminCommand.h"

namespace {

void Check(bool holds) {
  if (!holds) __builtin_trap();
}

bool Within(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void CheckAddress(const std::string& address) {
  AddressOctets octets{};
  Check(ParseCommandAddress(address, octets));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The interpreter keeps received bytes as text, up to the first zero byte.
  text = text.substr(0, text.find('\0'));

  std::string_view argument = text;
  if (text.find("\r\n") != std::string_view::npos) {
    const AdminCommandLine line = SplitCommandText(text);
    Check(Within(line.word, text) && Within(line.argument, text));
    argument = line.argument;
  }

  std::string address;
  Time expiry;
  if (ParseSetArgument(argument, address, expiry)) {
    CheckAddress(address);
    Check(expiry.GetTime() >= 0 && expiry.GetTime() <= INT32_MAX);
  }
  for (const std::int64_t now : {std::int64_t{0}, std::int64_t{1'800'000'000}, std::int64_t{INT32_MAX}}) {
    if (ParseGiveArgument(argument, Time(now), address, expiry)) {
      CheckAddress(address);
      Check(expiry.GetTime() >= INT32_MIN && expiry.GetTime() <= INT32_MAX);
    }
  }
  double rate = 0;
  if (ParseRateArgument(argument, rate)) Check(std::isfinite(rate) && rate >= 0);

  AddressOctets octets{};
  const bool strict = ParseStrictAddress(text, octets);
  Check(IsPermittedPeer(text, "0.0.0.0-255.255.255.255") == strict);
  IsPermittedPeer("127.0.0.1", text);
  return 0;
}
