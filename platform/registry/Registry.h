// The registry: hives HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER kept in SQLite files, and a
// read-only HKEY_CLASSES_ROOT made from the system's MIME type list. The calls have the shape and
// result codes of the Win32 registry functions. Key and value names are matched without regard
// to (ASCII) case and keep the spelling they were first stored with.
//
// Files: HKLM.db and HKCU.db live together in one registry folder, the same for every program:
// the folder QUILLGATE_REGISTRY names; otherwise the installed gateway's folder
// (/var/lib/quillgate) when it exists; otherwise ${XDG_CONFIG_HOME:-$HOME/.config}/quillgate,
// for a gateway a user runs uninstalled. A hive file (and its folder) is made on the first
// write; reading a missing hive finds nothing. What the registry makes is private to the user
// (files 0600, folders 0700), except in a set-group-ID folder such as the installed one (made
// 2770, group quillgate): there files are 0660, so the group's members share the registry.
// HKEY_CLASSES_ROOT: key ".ext" holds "Content Type" = the MIME type from /etc/mime.types (or the
// file named by QUILLGATE_MIME_TYPES).
//
// The calls may be made from any thread: each uses a connection of its own per hive, lent from a
// pool. Beside each hive file a change counter ("HKLM.db.serial", shared memory) is raised by
// every committed write; while it stays the same, repeated reads are answered from one cache kept
// for all threads. Only writers that go through these functions raise it.
//
// Files: RegistryPaths (names, folders, modes), ChangeCounter, HiveDb (the SQLite wrapper),
// ConnectionPool, MimeTypes (HKEY_CLASSES_ROOT), RegistryCache, Registry.cpp (this API) and
// RegistryTransactions.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/wintypes.h"

enum class RegHive : std::uint8_t { None, ClassesRoot, CurrentUser, LocalMachine };

// An open key: the hive and the key's path inside it (components joined by '\', no leading or
// trailing '\'; "" is the hive's root). A plain value: copying it is free of side effects and
// RegCloseKey only resets it.
struct RegKey {
  RegHive hive = RegHive::None;
  std::string path;
  friend bool operator==(const RegKey&, const RegKey&) = default;
};
using HKEY = RegKey;
using PHKEY = HKEY*;
using REGSAM = DWORD;

inline const HKEY HKEY_CLASSES_ROOT{RegHive::ClassesRoot, {}};
inline const HKEY HKEY_CURRENT_USER{RegHive::CurrentUser, {}};
inline const HKEY HKEY_LOCAL_MACHINE{RegHive::LocalMachine, {}};

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;

// Access masks and options are accepted for the Win32 shape; only HKEY_CLASSES_ROOT refuses
// writes (ERROR_ACCESS_DENIED).
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Opens `subKey` (relative to `key`; null or "" opens `key` itself). ERROR_FILE_NOT_FOUND when
// the key does not exist. A hive root always opens.
LONG RegOpenKeyEx(const HKEY& key, const char* subKey, DWORD options, REGSAM sam, PHKEY result);

// Opens `subKey`, creating it and its missing parents. `disposition` (may be null) tells which.
LONG RegCreateKeyEx(const HKEY& key, const char* subKey, DWORD reserved, const char* keyClass, DWORD options,
                    REGSAM sam, const void* security, PHKEY result, DWORD* disposition);

LONG RegCloseKey(HKEY& key);

// Win32 semantics: `type` (may be null) receives the type; with `data` null, `*size` receives
// the length only; with a buffer shorter than the value, ERROR_MORE_DATA and `*size` the length
// needed (nothing copied); otherwise the bytes are copied and `*size` is their count. `name`
// null or "" is the key's default value.
LONG RegQueryValueEx(const HKEY& key, const char* name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);

// The bytes and type of value `name` of `subKey` below `key` (HKEY_LOCAL_MACHINE or
// HKEY_CURRENT_USER) in one call, as Win32's RegGetValue without its type checks:
// ERROR_FILE_NOT_FOUND when the key or the value does not exist, ERROR_CANTREAD when the hive
// could not be read.
LONG RegReadValue(const HKEY& key, std::string_view subKey, std::string_view name, DWORD* type, std::string& bytes);

// Stores the bytes as given (a REG_SZ caller includes the terminating NUL in `size`).
LONG RegSetValueEx(const HKEY& key, const char* name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);

LONG RegDeleteValue(const HKEY& key, const char* name);

// Deletes `subKey` and its values; ERROR_ACCESS_DENIED when it still has subkeys, as on the NT
// family. The hive root cannot be deleted.
LONG RegDeleteKey(const HKEY& key, const char* subKey);

// Deletes `subKey` with everything below it; with `subKey` null or "" empties `key` (its values
// and subkeys) and keeps it.
LONG RegDeleteTree(const HKEY& key, const char* subKey);

// Enumerates the key's values in the order they were first stored. `*nameSize` is the buffer's
// size in characters including the NUL, on success the name's length without it.
// ERROR_NO_MORE_ITEMS past the last; ERROR_MORE_DATA when the name or data buffer is too small.
LONG RegEnumValue(const HKEY& key, DWORD index, char* name, DWORD* nameSize, DWORD* reserved, DWORD* type, BYTE* data,
                  DWORD* dataSize);

// Enumerates the key's subkeys in the order they were first made; sizes as for RegEnumValue.
// `keyClass` and `lastWriteTime` are not kept: a class comes back empty, the time untouched.
LONG RegEnumKeyEx(const HKEY& key, DWORD index, char* name, DWORD* nameSize, DWORD* reserved, char* keyClass,
                  DWORD* classSize, void* lastWriteTime);

// Several writes of one hive as one: on the calling thread's connection for the hive of `key`.
// Calls nest; only the outermost commit writes, and a rollback at any depth makes the whole
// transaction roll back (the outer commit then fails with ERROR_CANTWRITE).
LONG RegBeginTransaction(const HKEY& key);
LONG RegCommitTransaction(const HKEY& key);
LONG RegRollbackTransaction(const HKEY& key);

// A transaction that rolls back unless committed.
class RegTransaction {
 public:
  explicit RegTransaction(const HKEY& key);
  ~RegTransaction();
  RegTransaction(const RegTransaction&) = delete;
  RegTransaction& operator=(const RegTransaction&) = delete;
  bool Active() const { return active_; }
  LONG Commit();

 private:
  HKEY key_;
  bool active_ = false;
};

// The registry folder by the rule above, from QUILLGATE_REGISTRY, whether the installed folder
// exists, XDG_CONFIG_HOME and HOME.
std::string RegChooseFolder(std::string_view named, bool installedExists, std::string_view configHome,
                            std::string_view home);

// The mode of the hives, journals and counters the registry makes in `folder`.
unsigned RegFileModeIn(const std::string& folder);

// The file that holds the hive of `key` ("" for HKEY_CLASSES_ROOT), by the folder rule above.
std::string RegHiveFile(const HKEY& key);

// Makes every thread reopen its hive files (and HKEY_CLASSES_ROOT reread its MIME list) on its
// next call, after QUILLGATE_REGISTRY or QUILLGATE_MIME_TYPES changed. Call it with no
// transaction open.
void RegReloadHives();

// The change counter of the hive of `key` (HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER) as one
// number, which moves with every committed write and every reload. A caller may keep what it read
// from the hive while the number stays the same. False when the hive has no counter (it does not
// exist yet) or the calling thread has a transaction open on it: then nothing read from it may be
// kept.
bool RegChangeSerial(const HKEY& key, std::uint64_t& serial);
// The same for a reader of whole settings: a hive that does not exist yet gives a number of its
// own (which its first write moves), so what was read from it (the defaults) may be kept too.
// False only while the calling thread has a transaction open on the hive.
bool RegHiveSerial(const HKEY& key, std::uint64_t& serial);
// How many writes were committed to the hive so far, by any program. Inside a transaction of the
// calling thread, which holds the hive's write lock, none can be added before its own commit,
// which adds one. False when the hive has no counter (it does not exist yet).
bool RegCommittedWrites(const HKEY& key, std::uint64_t& count);
