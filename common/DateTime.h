// Date and time from text: "d/m/y h:m:s".
#pragma once

#include <string_view>

#include "common/Time.h"

// Date part before the first ' ' as "%d/%d/%d" (day, month, year), time part after it as
// "%d:%d:%d"; the result is that local time. False when either part lacks its three numbers.
bool ParseDateTime(std::string_view text, Time& result);
