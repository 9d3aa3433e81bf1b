// The whole number a dialog field holds, read as the dialog toolkit reads an integer field.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// White space, an optional sign, decimal digits, white space: the number; anything else (an
// empty field, letters, a number beyond 32 bits) gives nothing.
std::optional<std::int32_t> ParseDialogInteger(std::string_view text);
