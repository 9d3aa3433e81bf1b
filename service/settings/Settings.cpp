#include "service/settings/Settings.h"

#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_map>

#include "common/LittleEndian.h"
#include "platform/registry/Registry.h"

namespace {

std::atomic<SettingsStore> selectedStore{SettingsStore::Profile};

bool ReadsEntries() { return selectedStore.load(std::memory_order_relaxed) == SettingsStore::Entries; }

constexpr std::string_view kEntriesKey = "System\\CurrentControlSet\\Services\\Quillgate\\Entries\\";

std::string& ProfileKey() {
  static std::string key = "Software\\Velomar\\Quillgate";
  return key;
}

// Key and value name of one setting: the full path split at its last backslash.
struct Place {
  std::string key;
  std::string name;
};

Place Split(std::string path) {
  const std::size_t cut = path.rfind('\\');
  Place place;
  place.name = path.substr(cut + 1);
  path.resize(cut);
  place.key = std::move(path);
  return place;
}

Place EntriesPlace(std::string_view section, std::string_view name) {
  std::string path(kEntriesKey);
  path.append(section).append("\\").append(name);
  return Split(std::move(path));
}

Place ProfilePlace(std::string_view section, std::string_view name) {
  std::string path = ProfileKey();
  path.append("\\").append(section).append("\\").append(name);
  return Split(std::move(path));
}

// Whether a registry answer says what the hive holds, rather than that it could not be read.
bool Definite(LONG status) {
  return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND || status == ERROR_MORE_DATA;
}

// A number: the value queried into a 4-byte buffer whatever its type; anything longer fails.
// Found false when there is no such value (the caller's default applies); definite false when
// the hive could not be read, so the answer must not be kept.
std::int32_t ReadStoredInt(const HKEY& root, const Place& place, bool& found, bool& definite) {
  found = false;
  HKEY key;
  const LONG opened = RegOpenKeyEx(root, place.key.c_str(), 0, KEY_READ, &key);
  definite = Definite(opened);
  if (opened != ERROR_SUCCESS) return 0;
  BYTE bytes[4] = {};
  DWORD size = sizeof bytes;
  std::int32_t result = 0;
  const LONG queried = RegQueryValueEx(key, place.name.c_str(), nullptr, nullptr, bytes, &size);
  definite = Definite(queried);
  if (queried == ERROR_SUCCESS) {
    result = static_cast<std::int32_t>(ReadLittleEndian(bytes, sizeof bytes));
    found = true;
  }
  RegCloseKey(key);
  return result;
}

// The value's bytes: its length first, then the data (an empty value reads as no bytes).
bool ReadStoredBytes(const HKEY& root, const Place& place, std::string& bytes, bool& definite) {
  HKEY key;
  const LONG opened = RegOpenKeyEx(root, place.key.c_str(), 0, KEY_READ, &key);
  definite = Definite(opened);
  if (opened != ERROR_SUCCESS) return false;
  DWORD size = 0;
  LONG status = RegQueryValueEx(key, place.name.c_str(), nullptr, nullptr, nullptr, &size);
  if (status == ERROR_SUCCESS) {
    bytes.assign(size, '\0');
    if (size != 0) {
      status = RegQueryValueEx(key, place.name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(bytes.data()), &size);
      bytes.resize(size);
    }
  }
  // A value that grew between the two queries was read while it changed: not kept.
  definite = status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
  RegCloseKey(key);
  return status == ERROR_SUCCESS;
}

// Every browser request reads a dozen settings on its own thread, and the registry lends each read
// a connection from a pool behind one lock. What was read is kept here, for all threads at once,
// while the hive's change counter stays the same: any committed write, by this program or another,
// moves it and empties what is kept.
class ReadCache {
 public:
  struct Value {
    bool found = false;
    std::int32_t number = 0;
    std::string bytes;
  };

  // The value read before under this counter, if any.
  bool Find(const HKEY& root, std::uint64_t serial, const std::string& slot, Value& value) {
    const Hive& hive = hives_[Index(root)];
    std::shared_lock guard(mutex_);
    if (hive.serial != serial) return false;
    const auto found = hive.values.find(slot);
    if (found == hive.values.end()) return false;
    value = found->second;
    return true;
  }

  // Keeps a value read under `serial` (taken before the read), unless the hive has moved on.
  void Keep(const HKEY& root, std::uint64_t serial, std::string slot, Value value) {
    Hive& hive = hives_[Index(root)];
    std::unique_lock guard(mutex_);
    if (hive.serial != serial) {
      // A reader that took the counter before a write must not bring back what came before it.
      if (hive.known && serial < hive.serial) return;
      hive.values.clear();
      hive.serial = serial;
      hive.known = true;
    }
    // Bounded: names built from outside input (machine records) must not grow it without end.
    if (hive.values.size() >= kMaxValues) hive.values.clear();
    hive.values.insert_or_assign(std::move(slot), std::move(value));
  }

 private:
  static constexpr std::size_t kMaxValues = 4096;
  struct Hive {
    bool known = false;
    std::uint64_t serial = 0;
    std::unordered_map<std::string, Value> values;
  };
  static std::size_t Index(const HKEY& root) { return root.hive == RegHive::LocalMachine ? 0 : 1; }

  std::shared_mutex mutex_;
  std::array<Hive, 2> hives_;
};

// Never destroyed: detached workers may still read settings while the process exits.
ReadCache& Cache() {
  alignas(ReadCache) static unsigned char storage[sizeof(ReadCache)];
  static ReadCache* const cache = ::new (storage) ReadCache();
  return *cache;
}

std::string SlotOf(const Place& place, char kind) {
  std::string slot;
  slot.reserve(place.key.size() + place.name.size() + 2);
  slot.push_back(kind);
  slot.append(place.key).push_back('\0');
  slot.append(place.name);
  return slot;
}

// Reads of this thread whose store could not be read (SettingsReadCheck).
thread_local std::uint64_t tFailedReads = 0;

// A read through the kept values: `read` fills the value from the registry and tells whether its
// answer is definite (only such an answer is kept).
template <typename Read>
ReadCache::Value ReadKept(const HKEY& root, const Place& place, char kind, Read read) {
  std::uint64_t serial = 0;
  const bool keepable = RegChangeSerial(root, serial);
  std::string slot = SlotOf(place, kind);
  ReadCache::Value value;
  if (keepable && Cache().Find(root, serial, slot, value)) return value;
  if (!read(value)) {
    ++tFailedReads;
  } else if (keepable) {
    Cache().Keep(root, serial, std::move(slot), value);
  }
  return value;
}

std::int32_t ReadInt(const HKEY& root, const Place& place, std::int32_t defaultValue) {
  const ReadCache::Value value = ReadKept(root, place, 'i', [&](ReadCache::Value& read) {
    bool definite = false;
    read.number = ReadStoredInt(root, place, read.found, definite);
    return definite;
  });
  return value.found ? value.number : defaultValue;
}

bool ReadBytes(const HKEY& root, const Place& place, std::string& bytes) {
  ReadCache::Value value = ReadKept(root, place, 'b', [&](ReadCache::Value& read) {
    bool definite = false;
    read.found = ReadStoredBytes(root, place, read.bytes, definite);
    return definite;
  });
  if (value.found) bytes = std::move(value.bytes);
  return value.found;
}

std::string ReadText(const HKEY& root, const Place& place, std::string_view defaultValue) {
  std::string bytes;
  if (!ReadBytes(root, place, bytes)) return std::string(defaultValue);
  // A stored text ends at its terminating NUL.
  bytes.resize(std::strlen(bytes.c_str()));
  return bytes;
}

bool WriteValue(const HKEY& root, const Place& place, DWORD type, const void* data, std::size_t size) {
  HKEY key;
  if (RegCreateKeyEx(root, place.key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                     nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const bool ok = RegSetValueEx(key, place.name.c_str(), 0, type, static_cast<const BYTE*>(data),
                                static_cast<DWORD>(size)) == ERROR_SUCCESS;
  RegCloseKey(key);
  return ok;
}

bool WriteInt(const HKEY& root, const Place& place, std::int32_t value) {
  BYTE bytes[4];
  WriteLittleEndian(static_cast<std::uint32_t>(value), bytes, sizeof bytes);
  return WriteValue(root, place, REG_DWORD, bytes, sizeof bytes);
}

bool WriteText(const HKEY& root, const Place& place, std::string_view value) {
  std::string text(value);
  return WriteValue(root, place, REG_SZ, text.c_str(), text.size() + 1);
}

}  // namespace

SettingsReadCheck::SettingsReadCheck() : failedBefore_(tFailedReads) {}

bool SettingsReadCheck::Failed() const { return tFailedReads != failedBefore_; }

void SelectSettingsStore(SettingsStore store) { selectedStore.store(store, std::memory_order_relaxed); }

SettingsStore SelectedSettingsStore() { return selectedStore.load(std::memory_order_relaxed); }

void SetProfileKey(std::string_view company, std::string_view product) {
  std::string key = "Software\\";
  key.append(company).append("\\").append(product);
  ProfileKey() = std::move(key);
}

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
  if (writeBack) WriteRate(section, name, value);
  return value;
}

bool WriteRate(std::string_view section, std::string_view name, double value) {
  // Little-endian IEEE 754, whatever the machine's byte order.
  std::string bytes;
  AppendLittleEndian64(bytes, std::bit_cast<std::uint64_t>(value));
  return WriteProfileBinary(section, name, bytes);
}

ProfileTransaction::ProfileTransaction() : active_(RegBeginTransaction(HKEY_CURRENT_USER) == ERROR_SUCCESS) {}

ProfileTransaction::~ProfileTransaction() {
  if (active_) RegRollbackTransaction(HKEY_CURRENT_USER);
}

bool ProfileTransaction::Commit() {
  if (!active_) return false;
  active_ = false;
  return RegCommitTransaction(HKEY_CURRENT_USER) == ERROR_SUCCESS;
}

bool WriteSettingInt(std::string_view section, std::string_view name, std::int32_t value) {
  return WriteEntryInt(section, name, value) && WriteProfileInt(section, name, value);
}

bool WriteSettingString(std::string_view section, std::string_view name, std::string_view value) {
  return WriteEntryString(section, name, value) && WriteProfileString(section, name, value);
}
