/*
 * Copies a string table pattern character by character, putting arguments in place of their
 * markers without scanning the inserted text again.
 */
#include "admin/ResourceText.h"

#include "common/ResourceString.h"

std::string FormatResourceString(unsigned id, std::initializer_list<std::string_view> arguments) {
  const std::string pattern = LoadResourceString(id);
  std::string text;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
    const auto index = static_cast<std::size_t>(next - '1');
    // With two arguments, "%2" gives index 1 and is replaced; "%3" stays as written.
    if (pattern[i] == '%' && next >= '1' && next <= '9' && index < arguments.size()) {
      text.append(*(arguments.begin() + index));
      ++i;
    } else {
      text.push_back(pattern[i]);
    }
  }
  return text;
}
