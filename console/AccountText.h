// How the operator's console reads and shows the accounts' figures: durations, local dates and
// times, prices and rates. Shared by QGAccounts and qgctl.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/Time.h"

// "90" (minutes), "90m", "1h30m", "2h", "45s", "1:30" (h:mm) to seconds; false for anything else
// or a zero duration.
bool ParseDuration(std::string_view text, std::int64_t& seconds);
// Seconds as "h:mm" (rounded down to the minute); "0:00" for none.
std::string FormatHoursMinutes(std::int64_t seconds);
// Seconds as "h:mm:ss"; "0:00:00" for none.
std::string FormatHoursMinutesSeconds(std::int64_t seconds);
// "2026-12-31" or "31/12/2026", and "18:30" or "18:30:00", to a local time; false when either
// cannot be read or the day or time is out of its range.
bool ParseLocalDateTime(std::string_view date, std::string_view time, Time& result);
// The price of so many seconds at the hourly rate, "%.2f".
std::string FormatPrice(double rate, std::int64_t seconds);
// A rate as the protocol carries it: the shortest decimal text that reads back the same.
std::string FormatRateText(double rate);
// Seconds since 1970 as local "2026-12-31 18:30"; "never" for the no-limit expiry and "-" for the
// never-activated time.
std::string FormatLocalTime(std::int64_t seconds);
// True for the expiry of an account that never expires (the gateway's no-limit mark), and for
// the activation time of one never activated.
bool IsNoLimitExpiry(std::int64_t expiry);
bool IsNeverActivatedTime(std::int64_t activated);
// The time left as "h:mm", or "no limit" for an account that never expires.
std::string FormatTimeLeft(std::int64_t secondsLeft, std::int64_t expiry);
// Seconds since 1970 as ISO 8601 local time with its offset, "2026-12-31T18:30:00+01:00".
std::string FormatIsoTime(std::int64_t seconds);
