// Text helpers the gateway's parsers share: comparisons that ignore case, trimming, and the
// decimal conversion atoi performs.
#pragma once

#include <string>
#include <string_view>

bool EqualsIgnoringCase(std::string_view a, std::string_view b);
bool BeginsWithIgnoringCase(std::string_view text, std::string_view prefix);
// Without leading and trailing white space (space, tab, CR, LF, FF, VT).
std::string_view Trim(std::string_view text);
std::string UpperCase(std::string_view text);
// The decimal number at the start of the text as atoi reads it: white space, an optional sign,
// digits up to the first non-digit; 0 without digits. Saturates instead of overflowing.
long DecimalAt(std::string_view text);
