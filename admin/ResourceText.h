// Texts of the settings program's string table, with their %1 and %2 filled in.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

// The string of that id with "%1" replaced by the first argument and "%2" by the second.
std::string FormatResourceString(unsigned id, std::initializer_list<std::string_view> arguments);
