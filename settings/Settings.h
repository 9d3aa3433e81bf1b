// The two settings stores: the Entries store under HKLM
//   "System\CurrentControlSet\Services\Quillgate\Entries\<section>"
// and the profile store under HKCU
//   "Software\Velomar\Quillgate\<section>".
// Value names fold case. Settings are read at the moment of use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The store the service-side readers use: the Entries store when the gateway runs as a service,
// the profile store otherwise (and in every other program).
enum class SettingsStore { Profile, Entries };

// Chooses the readers' store; called once at start, before any setting is read. The profile
// store until then.
void SelectSettingsStore(SettingsStore store);
SettingsStore SelectedSettingsStore();

// Sets the profile store's key: HKCU "Software\<company>\<product>". The default is
// "Software\Velomar\Quillgate".
void SetProfileKey(std::string_view company, std::string_view product);

// --- Service-side readers (the selected store) ---
std::int32_t ReadSettingInt(std::string_view section, std::string_view name, std::int32_t defaultValue);
std::string ReadSettingString(std::string_view section, std::string_view name, std::string_view defaultValue);

// Tells whether any settings read on this thread failed while it lived: the store could not be
// read (a damaged hive, no descriptor left), as opposed to a value that is missing. Such a read
// gives the caller's default, which a caller that guards something must not trust.
class SettingsReadCheck {
 public:
  SettingsReadCheck();
  bool Failed() const;

 private:
  std::uint64_t failedBefore_;
};

// Where the stores stand: each hive's count of committed writes, from every program that uses it.
// While it stays the same, nothing read from the settings has changed. False when it cannot be
// told (a transaction of this thread is open): then read again.
struct SettingsSerial {
  std::uint64_t machine = 0;  // HKLM: the Entries store
  std::uint64_t user = 0;     // HKCU: the profile store
  bool operator==(const SettingsSerial&) const = default;
};
bool ReadSettingsSerial(SettingsSerial& serial);

// --- Entries store, directly ---
std::int32_t ReadEntryInt(std::string_view section, std::string_view name, std::int32_t defaultValue);
std::string ReadEntryString(std::string_view section, std::string_view name, std::string_view defaultValue);
bool WriteEntryInt(std::string_view section, std::string_view name, std::int32_t value);
bool WriteEntryString(std::string_view section, std::string_view name, std::string_view value);

// --- What the settings program shows: the Entries store's value (the installed service's), else
// the profile store's (a gateway run as a program), else nothing. A number longer than 4 bytes
// counts as absent, as the readers' query into a 4-byte buffer fails ---
std::optional<std::int32_t> ReadStoredInt(std::string_view section, std::string_view name);
std::optional<std::string> ReadStoredString(std::string_view section, std::string_view name);
std::optional<std::int32_t> ReadProfileStoredInt(std::string_view section, std::string_view name);
std::optional<std::string> ReadProfileStoredString(std::string_view section, std::string_view name);

// --- Profile store (always HKCU), shaped like the framework's profile functions ---
std::int32_t GetProfileInt(std::string_view section, std::string_view name, std::int32_t defaultValue);
std::string GetProfileString(std::string_view section, std::string_view name, std::string_view defaultValue);
// True and the bytes when the value exists (any length, also 0).
bool GetProfileBinary(std::string_view section, std::string_view name, std::string& bytes);
bool WriteProfileInt(std::string_view section, std::string_view name, std::int32_t value);
bool WriteProfileString(std::string_view section, std::string_view name, std::string_view value);
bool WriteProfileBinary(std::string_view section, std::string_view name, std::string_view bytes);

// A double stored as an 8-byte block; any other length (or none) gives the default. With
// `writeBack` the value used is written back.
double ReadRate(std::string_view section, std::string_view name, double defaultValue, bool writeBack);
bool WriteRate(std::string_view section, std::string_view name, double value);

// How many writes were committed to the profile hive so far, by any program; false when it cannot
// be told.
bool ProfileCommittedWrites(std::uint64_t& count);

// One profile-store write of several values that lands as a whole or not at all.
class ProfileTransaction {
 public:
  ProfileTransaction();
  ~ProfileTransaction();  // rolls back unless committed
  ProfileTransaction(const ProfileTransaction&) = delete;
  ProfileTransaction& operator=(const ProfileTransaction&) = delete;
  // False when the transaction could not begin (the hive held by another writer, or unwritable).
  bool Active() const { return active_; }
  // How many writes were committed to the profile hive before this transaction began, by any
  // program (this one's commit adds one). False when it cannot be told.
  bool CommittedWrites(std::uint64_t& count) const;
  bool Commit();

 private:
  bool active_ = false;
};

// --- Administrator saves: Entries store first, then, if that worked, the profile store ---
bool WriteSettingInt(std::string_view section, std::string_view name, std::int32_t value);
bool WriteSettingString(std::string_view section, std::string_view name, std::string_view value);
