#include "admin/DialogInteger.h"

#include <charconv>

#include "common/Text.h"

std::optional<std::int32_t> ParseDialogInteger(std::string_view text) {
  text = Trim(text);
  // A plus sign is allowed where a minus sign is, not beside one.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}
