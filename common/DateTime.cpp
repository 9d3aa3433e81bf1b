#include "common/DateTime.h"

#include <cctype>
#include <limits>

namespace {

// One "%d" conversion: white space skipped, an optional sign, then decimal digits.
bool ScanInt(std::string_view& text, int& value) {
  std::size_t at = 0;
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    negative = text[at] == '-';
    ++at;
  }
  const std::size_t digits = at;
  long long number = 0;
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
    number = number * 10 + (text[at] - '0');
    if (number > std::numeric_limits<int>::max()) return false;
    ++at;
  }
  if (at == digits) return false;
  value = static_cast<int>(negative ? -number : number);
  text.remove_prefix(at);
  return true;
}

// The three numbers of "%d<sep>%d<sep>%d"; text after the third is ignored.
bool ScanThree(std::string_view text, char separator, int (&numbers)[3]) {
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != separator) return false;
      text.remove_prefix(1);
    }
    if (!ScanInt(text, numbers[i])) return false;
  }
  return true;
}

}  // namespace

bool ParseDateTime(std::string_view text, Time& result) {
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return false;
  int date[3];
  int time[3];
  if (!ScanThree(text.substr(0, space), '/', date)) return false;
  if (!ScanThree(text.substr(space + 1), ':', time)) return false;
  result = Time(date[2], date[1], date[0], time[0], time[1], time[2]);
  return true;
}
