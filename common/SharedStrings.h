// Text constants shared by the whole program, so no Part writes these literals out.
#pragma once

#include <string_view>

inline constexpr std::string_view kEmptyString = "";
inline constexpr std::string_view kCrLf = "\r\n";
inline constexpr std::string_view kSpace = " ";

// Kept for the start-up order of the programs; the constants above need no set-up.
inline void InitSharedStrings() {}
