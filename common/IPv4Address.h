// IPv4 addresses as text: the one formatter ("%d.%d.%d.%d") and the two readers, the lenient one
// of the access list and the strict one for addresses typed into the settings.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// An IPv4 address as four octets, first octet first (a of a.b.c.d at index 0).
using AddressOctets = std::array<std::uint8_t, 4>;

// "a.b.c.d" in decimal.
std::string FormatAddress(std::span<const std::uint8_t, 4> octets);

// "a.b.c.d" to four octets: each part is read as atoi reads it and only its low 8 bits are kept
// (300 gives 44). Parts missing from a malformed text give 0.
void ParseDottedAddress(std::string_view text, AddressOctets& octets);

// Strictly dotted "a.b.c.d" (each 0..255 in at most three digits; white space around the whole
// is allowed). False, with `octets` in an unspecified state, for anything else.
bool ParseStrictAddress(std::string_view text, AddressOctets& octets);
