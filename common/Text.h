// Text helpers the parsers share: comparisons that ignore case, trimming, ';'-separated lists,
// and the one reader of decimal numbers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

bool EqualsIgnoringCase(std::string_view a, std::string_view b);
// Host names, each with an optional ":port", compared as the resolver reads them: without case,
// and with one trailing dot of the name removed ("quillgate.status." is "quillgate.status").
bool SameHostName(std::string_view a, std::string_view b);
bool BeginsWithIgnoringCase(std::string_view text, std::string_view prefix);
// Without leading and trailing white space (space, tab, CR, LF, FF, VT).
std::string_view Trim(std::string_view text);
std::string UpperCase(std::string_view text);
// The entries of a list such as "a; b;;c": cut at every separator, each piece trimmed, empty
// pieces dropped.
std::vector<std::string_view> SplitList(std::string_view text, char separator = ';');
// Each entry SplitList would give, in order, to `take`, without making the list.
template <class Take>
void ForEachListEntry(std::string_view text, char separator, Take&& take) {
  while (!text.empty()) {
    const auto cut = text.find(separator);
    const std::string_view piece = Trim(text.substr(0, cut));
    if (!piece.empty()) take(piece);
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
}

// A decimal number as scanf's "%d" and atoi find it at the start of a text: white space skipped,
// an optional sign, then the run of digits.
struct DecimalNumber {
  bool negative = false;
  std::string_view digits;  // empty when there is no number
  std::string_view rest;    // the text after the digits; the whole text when there is no number
  // The signed value; its magnitude stops growing once it has reached 10^11, so no text
  // overflows it (every caller's range is far smaller).
  long long Value() const;
};
DecimalNumber ScanDecimal(std::string_view text);

// The decimal number at the start of the text as atoi reads it; 0 without digits. Saturates
// instead of overflowing.
long DecimalAt(std::string_view text);

// A number as the shortest decimal text that reads back as the same double ("2.5", "0.1").
std::string ShortestDecimal(double value);
