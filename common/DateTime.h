// Date and time from text: "d/m/y h:m:s".
#pragma once

#include <string_view>

#include "common/Time.h"

// The three numbers of "%d<separator>%d<separator>%d" as sscanf reads them (each number may be
// preceded by white space and a sign, and must fit an int); text after the third is ignored.
bool ScanThreeNumbers(std::string_view text, char separator, int (&numbers)[3]);

// Date part before the first ' ' as "%d/%d/%d" (day, month, year), time part after it as
// "%d:%d:%d"; the result is that local time. False when either part lacks its three numbers.
bool ParseDateTime(std::string_view text, Time& result);
