// A setting as a declaration: its section, value name, default, valid range and store, written
// once in settings/SettingsTable.h. Every read and write names the declaration, so the names and
// defaults live in one place and the README's reference can be checked against them.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "settings/Settings.h"

// The store a setting is read from: the store of the gateway's mode (the Entries store as a
// service, the profile store otherwise; see SelectSettingsStore), or always the profile store
// (the machine accounts, the rate and the access list, which the gateway keeps in both modes).
enum class SettingStore : std::uint8_t { Mode, Profile };

// A DWORD. A stored number outside [min, max] reads as the default.
struct IntSetting {
  std::string_view section;
  std::string_view name;
  std::int32_t defaultValue = 0;
  std::int32_t min = std::numeric_limits<std::int32_t>::min();
  std::int32_t max = std::numeric_limits<std::int32_t>::max();
  SettingStore store = SettingStore::Mode;
};

// A text (SZ).
struct TextSetting {
  std::string_view section;
  std::string_view name;
  std::string_view defaultValue;
  SettingStore store = SettingStore::Mode;
};

// A block of bytes (BINARY) in the profile store; no default: a missing value is told apart.
struct BinarySetting {
  std::string_view section;
  std::string_view name;
};

// A double kept as an 8-byte little-endian BINARY in the profile store.
struct RateSetting {
  std::string_view section;
  std::string_view name;
  double defaultValue = 0;
};

// A family of values "<name><i>" (i = 0, 1, ...), each read like `each`.
template <typename Each>
struct Numbered {
  Each each;
};

// --- Reads ---
std::int32_t Read(const IntSetting& setting);
std::string Read(const TextSetting& setting);
bool Read(const BinarySetting& setting, std::string& bytes);
std::int32_t Read(const Numbered<IntSetting>& setting, std::int32_t index);
std::string Read(const Numbered<TextSetting>& setting, std::int32_t index);
bool Read(const Numbered<BinarySetting>& setting, std::int32_t index, std::string& bytes);
// Any other length than 8 bytes (or none) gives the default. With `writeBack` the value used is
// written back, so it exists from then on.
double Read(const RateSetting& setting, bool writeBack);

// What the settings program shows: the stored value the gateway reads (the Entries store's, else
// the profile store's; a profile setting's from the profile store), or nullopt while nothing
// (or a number outside the declared range) is stored, where the program shows a default of its
// own.
std::optional<std::int32_t> ReadStored(const IntSetting& setting);
std::optional<std::string> ReadStored(const TextSetting& setting);

// --- Writes: a profile-store setting to the profile store, any other to both stores (the
// Entries store first; the profile store only if that worked), as an administrator saves ---
bool Write(const IntSetting& setting, std::int32_t value);
bool Write(const TextSetting& setting, std::string_view value);
bool Write(const BinarySetting& setting, std::string_view bytes);
bool Write(const Numbered<IntSetting>& setting, std::int32_t index, std::int32_t value);
bool Write(const Numbered<TextSetting>& setting, std::int32_t index, std::string_view value);
bool Write(const Numbered<BinarySetting>& setting, std::int32_t index, std::string_view bytes);
bool Write(const RateSetting& setting, double value);

// --- What the table declares, for the README check and the tools ---
enum class SettingType : std::uint8_t { Dword, Text, Binary, Rate };

struct SettingInfo {
  std::string_view section;
  std::string_view name;  // without the index of a numbered family
  bool numbered = false;
  SettingType type = SettingType::Dword;
  SettingStore store = SettingStore::Mode;
  std::int32_t defaultNumber = 0;
  std::string_view defaultText;
  double defaultRate = 0;
  bool hasDefault = true;  // false for BINARY blocks
};

constexpr SettingInfo Describe(const IntSetting& s) {
  return {s.section, s.name, false, SettingType::Dword, s.store, s.defaultValue, {}, 0, true};
}
constexpr SettingInfo Describe(const TextSetting& s) {
  return {s.section, s.name, false, SettingType::Text, s.store, 0, s.defaultValue, 0, true};
}
constexpr SettingInfo Describe(const BinarySetting& s) {
  return {s.section, s.name, false, SettingType::Binary, SettingStore::Profile, 0, {}, 0, false};
}
constexpr SettingInfo Describe(const RateSetting& s) {
  return {s.section, s.name, false, SettingType::Rate, SettingStore::Profile, 0, {}, s.defaultValue, true};
}
template <typename Each>
constexpr SettingInfo Describe(const Numbered<Each>& s) {
  SettingInfo info = Describe(s.each);
  info.numbered = true;
  return info;
}
