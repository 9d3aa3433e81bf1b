/*
 * Carries out the reads and writes that a setting's declaration describes. Each overload takes
 * section, name and default from the declaration, chooses between the profile-store functions and
 * the mode-dependent ones by its `store` field, and hands the call on to settings/Settings.
 * Numbered families take the same path once the index is joined to the name. Numbers are checked
 * against the declared range on reading but not on writing. Nothing is cached here, so each read
 * sees what is stored at that moment.
 */
#include "settings/Setting.h"

#include "settings/Settings.h"

namespace {

// The index follows the name in plain decimal, without separator or padding: "Address" and 12 give
// "Address12".
std::string NameAt(std::string_view name, std::int32_t index) {
  std::string full(name);
  full += std::to_string(index);
  return full;
}

// Both bounds are inclusive, and a number outside them is replaced, not clamped: with 1 to 4096
// and default 64, a stored 5000 reads as 64, not 4096.
std::int32_t InRange(const IntSetting& setting, std::int32_t value) {
  return value < setting.min || value > setting.max ? setting.defaultValue : value;
}

// The default is used at two points: the store returns it for a value it cannot deliver, and
// InRange for one that is out of range.
std::int32_t ReadInt(const IntSetting& setting, std::string_view name) {
  const std::int32_t value = setting.store == SettingStore::Profile
                                 ? GetProfileInt(setting.section, name, setting.defaultValue)
                                 : ReadSettingInt(setting.section, name, setting.defaultValue);
  return InRange(setting, value);
}

std::string ReadText(const TextSetting& setting, std::string_view name) {
  return setting.store == SettingStore::Profile ? GetProfileString(setting.section, name, setting.defaultValue)
                                                : ReadSettingString(setting.section, name, setting.defaultValue);
}

// The number is stored unchecked. One outside the range is written with success, yet the next
// ReadInt gives the default.
bool WriteInt(const IntSetting& setting, std::string_view name, std::int32_t value) {
  return setting.store == SettingStore::Profile ? WriteProfileInt(setting.section, name, value)
                                                : WriteSettingInt(setting.section, name, value);
}

bool WriteText(const TextSetting& setting, std::string_view name, std::string_view value) {
  return setting.store == SettingStore::Profile ? WriteProfileString(setting.section, name, value)
                                                : WriteSettingString(setting.section, name, value);
}

}  // namespace

std::int32_t Read(const IntSetting& setting) { return ReadInt(setting, setting.name); }

std::string Read(const TextSetting& setting) { return ReadText(setting, setting.name); }

// When this returns false, `bytes` keeps what the caller had in it.
bool Read(const BinarySetting& setting, std::string& bytes) {
  return GetProfileBinary(setting.section, setting.name, bytes);
}

std::int32_t Read(const Numbered<IntSetting>& setting, std::int32_t index) {
  return ReadInt(setting.each, NameAt(setting.each.name, index));
}

std::string Read(const Numbered<TextSetting>& setting, std::int32_t index) {
  return ReadText(setting.each, NameAt(setting.each.name, index));
}

bool Read(const Numbered<BinarySetting>& setting, std::int32_t index, std::string& bytes) {
  return GetProfileBinary(setting.each.section, NameAt(setting.each.name, index), bytes);
}

double Read(const RateSetting& setting, bool writeBack) {
  return ReadRate(setting.section, setting.name, setting.defaultValue, writeBack);
}

// Ignores the selected store, unlike Read. The range is checked after the store was chosen, so an
// out-of-range number in the Entries store gives nullopt even if the profile store holds a valid
// one.
std::optional<std::int32_t> ReadStored(const IntSetting& setting) {
  const auto value = setting.store == SettingStore::Profile ? ReadProfileStoredInt(setting.section, setting.name)
                                                            : ReadStoredInt(setting.section, setting.name);
  if (value && (*value < setting.min || *value > setting.max)) return std::nullopt;
  return value;
}

// A stored empty text comes back as "", which is not the same as nullopt.
std::optional<std::string> ReadStored(const TextSetting& setting) {
  return setting.store == SettingStore::Profile ? ReadProfileStoredString(setting.section, setting.name)
                                                : ReadStoredString(setting.section, setting.name);
}

bool Write(const IntSetting& setting, std::int32_t value) { return WriteInt(setting, setting.name, value); }

bool Write(const TextSetting& setting, std::string_view value) { return WriteText(setting, setting.name, value); }

bool Write(const BinarySetting& setting, std::string_view bytes) {
  return WriteProfileBinary(setting.section, setting.name, bytes);
}

// Writes this one entry only; a family's count, such as kPortCount, is a setting of its own that
// the caller must keep in step.
bool Write(const Numbered<IntSetting>& setting, std::int32_t index, std::int32_t value) {
  return WriteInt(setting.each, NameAt(setting.each.name, index), value);
}

bool Write(const Numbered<TextSetting>& setting, std::int32_t index, std::string_view value) {
  return WriteText(setting.each, NameAt(setting.each.name, index), value);
}

bool Write(const Numbered<BinarySetting>& setting, std::int32_t index, std::string_view bytes) {
  return WriteProfileBinary(setting.each.section, NameAt(setting.each.name, index), bytes);
}

bool Write(const RateSetting& setting, double value) { return WriteRate(setting.section, setting.name, value); }
