/*
 * Reads a day-first date and a clock time by cutting the text at its first space and running the
 * same three-number scan on both halves.
 */
#include "common/DateTime.h"

#include <limits>

#include "common/Text.h"

namespace {

// One "%d" conversion: white space skipped, an optional sign, then decimal digits that fit an int.
bool ScanInt(std::string_view& text, int& value) {
  const DecimalNumber number = ScanDecimal(text);
  const long long read = number.Value();
  // No digits also give the value 0, hence the separate test. Value() stops growing beyond its own
  // limit, which lies far above an int, so an endless digit run is still refused.
  if (number.digits.empty() || read > std::numeric_limits<int>::max() || read < -std::numeric_limits<int>::max()) {
    return false;
  }
  value = static_cast<int>(read);
  text = number.rest;
  return true;
}

}  // namespace

bool ScanThreeNumbers(std::string_view text, char separator, int (&numbers)[3]) {
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != separator) return false;
      text.remove_prefix(1);
    }
    if (!ScanInt(text, numbers[i])) return false;
  }
  return true;
}

bool ParseDateTime(std::string_view text, Time& result) {
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return false;
  int date[3];
  int time[3];
  if (!ScanThreeNumbers(text.substr(0, space), '/', date)) return false;
  if (!ScanThreeNumbers(text.substr(space + 1), ':', time)) return false;
  // Time takes the year first: "5/3/2024" is passed as 2024, 3, 5.
  result = Time(date[2], date[1], date[0], time[0], time[1], time[2]);
  return true;
}
