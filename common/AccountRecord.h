// One machine account as the administration protocol's ACCOUNTS request reports it, and the
// line that carries it: "address expiry activated secondsLeft browsers" (times as seconds since
// 1970, browsers the count of the machine's open browser connections).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct AccountRecord {
  std::string address;
  std::int64_t expiry = 0;
  std::int64_t activated = 0;
  std::int64_t secondsLeft = 0;  // 0 once the expiry has passed
  std::int64_t browsers = 0;
};

// What the operator sees: "browsing now", "idle" or "no time".
enum class AccountState { kBrowsing, kIdle, kNoTime };
AccountState StateOf(const AccountRecord& record);
std::string_view StateText(AccountState state);

// The line without its CR LF.
std::string FormatAccountLine(const AccountRecord& record);
// False when the line does not hold the five fields.
bool ParseAccountLine(std::string_view line, AccountRecord& record);
