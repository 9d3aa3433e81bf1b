/*
 * Maps settings to registry values in two places, the Entries key under HKLM and the profile key
 * under HKCU. A public call builds a Place from store key, section and name, and passes it with
 * the root to shared helpers that convert between stored bytes and numbers or text. A read that
 * fails gives the caller's default or an empty result, while a per-thread counter notes it for
 * SettingsReadCheck. The selected store and the profile key are shared by the whole process, so
 * both must be set before the reads that depend on them.
 */
#include "settings/Settings.h"

#include <atomic>
#include <bit>
#include <cstring>

#include "common/LittleEndian.h"
#include "platform/registry/Registry.h"

namespace {

// Relaxed order is enough for this atomic: readers need only the enum value itself, and no other
// data is published through it.
std::atomic<SettingsStore> selectedStore{SettingsStore::Profile};

bool ReadsEntries() { return selectedStore.load(std::memory_order_relaxed) == SettingsStore::Entries; }

constexpr std::string_view kEntriesKey = "System\\CurrentControlSet\\Services\\Quillgate\\Entries";

// Built on first use, so it also works while other files' statics are being initialised. No lock
// guards later changes: SetProfileKey must have finished before another thread uses the profile
// store.
std::string& ProfileKey() {
  static std::string key = "Software\\Velomar\\Quillgate";
  return key;
}

// Key and value name of one setting: the full path split at its last backslash (a name may
// hold backslashes of its own).
struct Place {
  std::string key;
  // A view into the name given to PlaceIn, so a Place must not outlive that text. The callers here
  // build it as a temporary for a single call.
  std::string_view name;
};

// For section "Log" and name "a\b\c" the key ends in "\Log\a\b" and the value name is "c". A name
// without a backslash is used whole, directly under the section. The 2 extra characters reserved
// are the two separators.
Place PlaceIn(std::string_view store, std::string_view section, std::string_view name) {
  Place place;
  place.key.reserve(store.size() + section.size() + name.size() + 2);
  place.key.append(store).append("\\").append(section);
  place.name = name;
  if (const std::size_t cut = name.rfind('\\'); cut != std::string_view::npos) {
    place.key.append("\\").append(name.substr(0, cut));
    place.name = name.substr(cut + 1);
  }
  return place;
}

Place EntriesPlace(std::string_view section, std::string_view name) { return PlaceIn(kEntriesKey, section, name); }

Place ProfilePlace(std::string_view section, std::string_view name) { return PlaceIn(ProfileKey(), section, name); }

// Reads of this thread whose store could not be read (SettingsReadCheck).
thread_local std::uint64_t tFailedReads = 0;

// The registry's answer, a failed read counted: anything but the value or its absence.
LONG ReadValue(const HKEY& root, const Place& place, std::string& bytes) {
  const LONG status = RegReadValue(root, place.key, place.name, nullptr, bytes);
  // A missing value is an ordinary answer and is not counted, or SettingsReadCheck would report
  // failure for each setting left at its default.
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) ++tFailedReads;
  return status;
}

// A number: the value's first four bytes whatever its type (a shorter one padded with zeros);
// anything longer fails, as a query into a 4-byte buffer does. A hive that could not be read is
// no answer either: the default applies (and SettingsReadCheck tells).
std::int32_t ReadInt(const HKEY& root, const Place& place, std::int32_t defaultValue) {
  std::string bytes;
  // A value that is too long gives the default without counting as a failed read, because the
  // registry itself did answer.
  if (ReadValue(root, place, bytes) != ERROR_SUCCESS || bytes.size() > 4) {
    return defaultValue;
  }
  // Zeroed first so that short values are padded: the bytes 39 05 read as 0x0539, which is 1337.
  // An existing value of length 0 therefore reads as 0, not as the default.
  BYTE number[4] = {};
  std::memcpy(number, bytes.data(), bytes.size());
  return static_cast<std::int32_t>(ReadLittleEndian(number, sizeof number));
}

// Reads into a local string first, so the caller's `bytes` changes only on success. The value's
// type is not checked.
bool ReadBytes(const HKEY& root, const Place& place, std::string& bytes) {
  std::string read;
  if (ReadValue(root, place, read) != ERROR_SUCCESS) return false;
  bytes = std::move(read);
  return true;
}

// The default stands in only when the read fails. A stored empty text is returned as "", which is
// how a setting with a non-empty default can be blanked.
std::string ReadText(const HKEY& root, const Place& place, std::string_view defaultValue) {
  std::string bytes;
  if (!ReadBytes(root, place, bytes)) return std::string(defaultValue);
  // A stored text ends at its terminating NUL.
  bytes.resize(std::strlen(bytes.c_str()));
  return bytes;
}

// Converts like ReadInt, but keeps "nothing usable stored" apart from a number, so that callers
// can try another store.
std::optional<std::int32_t> StoredInt(const HKEY& root, const Place& place) {
  std::string bytes;
  if (!ReadBytes(root, place, bytes) || bytes.size() > 4) return std::nullopt;
  BYTE number[4] = {};
  std::memcpy(number, bytes.data(), bytes.size());
  return static_cast<std::int32_t>(ReadLittleEndian(number, sizeof number));
}

std::optional<std::string> StoredText(const HKEY& root, const Place& place) {
  std::string bytes;
  if (!ReadBytes(root, place, bytes)) return std::nullopt;
  // c_str() ends in a NUL even if the stored bytes do not, so strlen stays inside the string. The
  // four bytes of "443" and its NUL become a text of length 3.
  bytes.resize(std::strlen(bytes.c_str()));
  return bytes;
}

// Creates the key when it does not exist yet, so the first write to a section needs no
// preparation. The key is opened with full access; an account without that right gets false here.
bool WriteValue(const HKEY& root, const Place& place, DWORD type, const void* data, std::size_t size) {
  HKEY key;
  if (RegCreateKeyEx(root, place.key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                     nullptr) != ERROR_SUCCESS) {
    return false;
  }
  // The API needs a NUL-terminated name, which a string_view does not promise. The temporary copy
  // lives until the call returns.
  const bool ok = RegSetValueEx(key, std::string(place.name).c_str(), 0, type, static_cast<const BYTE*>(data),
                                static_cast<DWORD>(size)) == ERROR_SUCCESS;
  RegCloseKey(key);
  return ok;
}

bool WriteInt(const HKEY& root, const Place& place, std::int32_t value) {
  BYTE bytes[4];
  // Low byte first, matching ReadInt: 8080 (0x1F90) is stored as 90 1F 00 00.
  WriteLittleEndian(static_cast<std::uint32_t>(value), bytes, sizeof bytes);
  return WriteValue(root, place, REG_DWORD, bytes, sizeof bytes);
}

bool WriteText(const HKEY& root, const Place& place, std::string_view value) {
  std::string text(value);
  // The size includes the terminating NUL, as REG_SZ expects. A NUL inside the text is stored too,
  // but reading stops at it.
  return WriteValue(root, place, REG_SZ, text.c_str(), text.size() + 1);
}

}  // namespace

// Remembers the count instead of resetting it, so checks can be nested without disturbing each
// other. The counter is per thread: create the check and ask Failed() on the thread that does the
// reads.
SettingsReadCheck::SettingsReadCheck() : failedBefore_(tFailedReads) {}

bool SettingsReadCheck::Failed() const { return tFailedReads != failedBefore_; }

// Steers ReadSettingInt and ReadSettingString only. The writers and the ReadStored functions name
// their stores themselves.
void SelectSettingsStore(SettingsStore store) { selectedStore.store(store, std::memory_order_relaxed); }

SettingsStore SelectedSettingsStore() { return selectedStore.load(std::memory_order_relaxed); }

// Replaces the whole path for later calls; values under the previous key are not moved.
void SetProfileKey(std::string_view company, std::string_view product) {
  std::string key = "Software\\";
  key.append(company).append("\\").append(product);
  ProfileKey() = std::move(key);
}

// One store answers, with no fallback: in Entries mode a value missing there gives the default
// even if the profile store has it. ReadStoredInt differs in this.
std::int32_t ReadSettingInt(std::string_view section, std::string_view name, std::int32_t defaultValue) {
  return ReadsEntries() ? ReadEntryInt(section, name, defaultValue) : GetProfileInt(section, name, defaultValue);
}

std::string ReadSettingString(std::string_view section, std::string_view name, std::string_view defaultValue) {
  return ReadsEntries() ? ReadEntryString(section, name, defaultValue) : GetProfileString(section, name, defaultValue);
}

std::int32_t ReadEntryInt(std::string_view section, std::string_view name, std::int32_t defaultValue) {
  return ReadInt(HKEY_LOCAL_MACHINE, EntriesPlace(section, name), defaultValue);
}

std::string ReadEntryString(std::string_view section, std::string_view name, std::string_view defaultValue) {
  return ReadText(HKEY_LOCAL_MACHINE, EntriesPlace(section, name), defaultValue);
}

bool WriteEntryInt(std::string_view section, std::string_view name, std::int32_t value) {
  return WriteInt(HKEY_LOCAL_MACHINE, EntriesPlace(section, name), value);
}

bool WriteEntryString(std::string_view section, std::string_view name, std::string_view value) {
  return WriteText(HKEY_LOCAL_MACHINE, EntriesPlace(section, name), value);
}

std::optional<std::int32_t> ReadStoredInt(std::string_view section, std::string_view name) {
  // Tests for presence, not for the number, so a stored 0 in the Entries store wins. The profile
  // store is also asked when the Entries value is unreadable or longer than 4 bytes.
  if (auto value = StoredInt(HKEY_LOCAL_MACHINE, EntriesPlace(section, name))) return value;
  return ReadProfileStoredInt(section, name);
}

std::optional<std::string> ReadStoredString(std::string_view section, std::string_view name) {
  if (auto value = StoredText(HKEY_LOCAL_MACHINE, EntriesPlace(section, name))) return value;
  return ReadProfileStoredString(section, name);
}

std::optional<std::int32_t> ReadProfileStoredInt(std::string_view section, std::string_view name) {
  return StoredInt(HKEY_CURRENT_USER, ProfilePlace(section, name));
}

std::optional<std::string> ReadProfileStoredString(std::string_view section, std::string_view name) {
  return StoredText(HKEY_CURRENT_USER, ProfilePlace(section, name));
}

std::int32_t GetProfileInt(std::string_view section, std::string_view name, std::int32_t defaultValue) {
  return ReadInt(HKEY_CURRENT_USER, ProfilePlace(section, name), defaultValue);
}

std::string GetProfileString(std::string_view section, std::string_view name, std::string_view defaultValue) {
  return ReadText(HKEY_CURRENT_USER, ProfilePlace(section, name), defaultValue);
}

bool GetProfileBinary(std::string_view section, std::string_view name, std::string& bytes) {
  return ReadBytes(HKEY_CURRENT_USER, ProfilePlace(section, name), bytes);
}

bool WriteProfileInt(std::string_view section, std::string_view name, std::int32_t value) {
  return WriteInt(HKEY_CURRENT_USER, ProfilePlace(section, name), value);
}

bool WriteProfileString(std::string_view section, std::string_view name, std::string_view value) {
  return WriteText(HKEY_CURRENT_USER, ProfilePlace(section, name), value);
}

bool WriteProfileBinary(std::string_view section, std::string_view name, std::string_view bytes) {
  return WriteValue(HKEY_CURRENT_USER, ProfilePlace(section, name), REG_BINARY, bytes.data(), bytes.size());
}

double ReadRate(std::string_view section, std::string_view name, double defaultValue, bool writeBack) {
  double value = defaultValue;
  std::string bytes;
  if (GetProfileBinary(section, name, bytes) && bytes.size() == 8) {
    value = std::bit_cast<double>(ReadLittleEndian64(bytes));
  }
  // The value is written even if it was just read intact. The result is ignored, so the caller
  // gets its rate whether or not the write worked.
  if (writeBack) WriteRate(section, name, value);
  return value;
}

bool WriteRate(std::string_view section, std::string_view name, double value) {
  // Little-endian IEEE 754, whatever the machine's byte order.
  std::string bytes;
  // For example, 5.0 has the bits 0x4014000000000000 and is stored as 00 00 00 00 00 00 14 40.
  AppendLittleEndian64(bytes, std::bit_cast<std::uint64_t>(value));
  return WriteProfileBinary(section, name, bytes);
}

bool ReadSettingsSerial(SettingsSerial& serial) {
  // If the HKLM serial fails, `user` is not filled in, so `serial` may be compared only after a
  // true result.
  return RegHiveSerial(HKEY_LOCAL_MACHINE, serial.machine) && RegHiveSerial(HKEY_CURRENT_USER, serial.user);
}

// The writes do not take this object: those made through the WriteProfile functions belong to the
// transaction because they go to the same hive. Check Active() first, since without a transaction
// they are not held together.
ProfileTransaction::ProfileTransaction() : active_(RegBeginTransaction(HKEY_CURRENT_USER) == ERROR_SUCCESS) {}

ProfileTransaction::~ProfileTransaction() {
  // Covers early returns and exceptions between begin and commit.
  if (active_) RegRollbackTransaction(HKEY_CURRENT_USER);
}

bool ProfileCommittedWrites(std::uint64_t& count) { return RegCommittedWrites(HKEY_CURRENT_USER, count); }

bool ProfileTransaction::CommittedWrites(std::uint64_t& count) const {
  return active_ && RegCommittedWrites(HKEY_CURRENT_USER, count);
}

bool ProfileTransaction::Commit() {
  if (!active_) return false;
  // Cleared before the attempt, so the destructor does not roll back after a commit, not even a
  // failed one, and a second Commit() returns false.
  active_ = false;
  return RegCommitTransaction(HKEY_CURRENT_USER) == ERROR_SUCCESS;
}

bool WriteSettingInt(std::string_view section, std::string_view name, std::int32_t value) {
  // The && keeps the order: a failed Entries write leaves the profile store untouched. If only the
  // second write fails, the result is false although the Entries store already holds the new
  // value.
  return WriteEntryInt(section, name, value) && WriteProfileInt(section, name, value);
}

bool WriteSettingString(std::string_view section, std::string_view name, std::string_view value) {
  return WriteEntryString(section, name, value) && WriteProfileString(section, name, value);
}
