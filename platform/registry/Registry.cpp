// The registry API over the SQLite hives and the MIME list: keys, values, enumeration. Answers
// of the hives are kept in the one cache (RegistryCache) while the hive's change counter stands.
#include "platform/registry/Registry.h"

#include <sqlite3.h>

#include <cstring>
#include <string>

#include "platform/registry/ConnectionPool.h"
#include "platform/registry/MimeTypes.h"
#include "platform/registry/RegistryCache.h"
#include "platform/registry/RegistryPaths.h"

using namespace registry;

namespace {

// Follows the Win32 size protocol: a null `data` asks only for the length, and a short buffer is
// left untouched while `*size` tells what is needed. A value of 5 bytes offered a buffer of 3 sets
// `*size` to 5 and returns ERROR_MORE_DATA.
LONG CopyOut(std::string_view bytes, BYTE* data, DWORD* size) {
  if (data && !size) return ERROR_INVALID_PARAMETER;
  const DWORD length = static_cast<DWORD>(bytes.size());
  if (data) {
    if (*size < length) {
      *size = length;
      return ERROR_MORE_DATA;
    }
    // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (length) std::memcpy(data, bytes.data(), length);
  }
  if (size) *size = length;
  return ERROR_SUCCESS;
}

// A name into a caller's character buffer: `*nameSize` counts the NUL on the way in, not on the
// way out.
LONG CopyName(std::string_view text, char* name, DWORD* nameSize) {
  if (!name || !nameSize) return ERROR_INVALID_PARAMETER;
  // "Path" needs a `*nameSize` of at least 5 and comes back with 4. When the buffer is too small
  // `*nameSize` stays as it was, unlike the size in CopyOut.
  if (*nameSize < text.size() + 1) return ERROR_MORE_DATA;
  if (!text.empty()) std::memcpy(name, text.data(), text.size());
  name[text.size()] = '\0';
  *nameSize = static_cast<DWORD>(text.size());
  return ERROR_SUCCESS;
}

// ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, or ERROR_CANTREAD when the file could not be read.
LONG KeyStatus(HiveDb& db, const std::string& folded) {
  // The root has no row, because EnsureKey inserts none for an empty path; it exists by
  // definition.
  if (folded.empty()) return ERROR_SUCCESS;
  Use use(db, kKeyExists);
  if (!use) return db.Unreadable() ? ERROR_CANTREAD : ERROR_FILE_NOT_FOUND;  // no tables, no keys
  const int step = use.Text(1, folded).Step();
  if (step != SQLITE_ROW && step != SQLITE_DONE) return ERROR_CANTREAD;
  return step == SQLITE_ROW ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

// The value of a key as the hive holds it; false when the hive could not be read.
bool QueryValue(HiveDb& db, const std::string& folded, const std::string& foldedName, CachedValue& value) {
  Use use(db, kQueryValue);
  value = CachedValue{};
  if (!use) return !db.Unreadable();  // a file without the tables holds no values
  use.Text(1, folded).Text(2, foldedName);
  const int step = use.Step();
  if (step != SQLITE_ROW && step != SQLITE_DONE) return false;
  value.exists = step == SQLITE_ROW;
  if (value.exists) {
    value.type = static_cast<DWORD>(use.ColumnInt(0));
    // The bytes are copied because SQLite's column memory lasts only until the statement is
    // stepped again, reset or finalized.
    value.bytes = std::string(use.ColumnBytes(1));
  }
  return true;
}

// An answer from the one cache, or else from the hive through `read`, which tells whether its
// answer is what the hive holds (only such an answer is kept). ERROR_CANTREAD when it could not
// be read.
template <typename Read>
LONG ReadKept(RegHive hive, const std::string& slot, CachedValue& value, Read read) {
  std::uint64_t serial = 0;
  // The serial is taken before the read. If another program commits in between, the answer is kept
  // under the old number and later lookups with the new one miss it; taken afterwards, a stale
  // answer would pass as current. While the thread has a transaction open there is no serial, so
  // its uncommitted data never gets into the shared cache.
  const bool keepable = RegChangeSerial(HKEY{hive, {}}, serial);
  if (keepable && FindKept(hive, serial, slot, value)) return ERROR_SUCCESS;
  const LONG status = read(value);
  // A "does not exist" answer is also a success here and is kept like any other, so repeated reads
  // of an absent key or value spare the hive too. Only failed reads are left out.
  if (status == ERROR_SUCCESS && keepable) Keep(hive, serial, slot, value);
  return status;
}

bool KeyExists(HiveDb& db, const std::string& folded) { return KeyStatus(db, folded) == ERROR_SUCCESS; }

// Inserts the rows of the key and of its missing parents; true when the key itself was new.
bool EnsureKey(HiveDb& db, const std::string& path, bool& created) {
  created = false;
  size_t at = 0;
  // Walks the path from the top: "a\b\c" inserts "a", then "a\b", then "a\b\c". `created` is
  // overwritten on each round, so it ends up telling about the last component only. An empty path
  // inserts nothing and succeeds with `created` false.
  while (at < path.size()) {
    size_t cut = path.find('\\', at);
    if (cut == std::string::npos) cut = path.size();
    const std::string prefix = path.substr(0, cut);
    Use use(db, kInsertKey);
    if (!use) return false;
    use.Text(1, Fold(prefix)).Text(2, Fold(ParentOf(prefix))).Text(3, LastComponent(prefix));
    if (use.Step() != SQLITE_DONE) return false;
    created = db.Changes() > 0;
    at = cut + 1;
  }
  return true;
}

// A write of its own, or part of the thread's open transaction.
template <typename Body>
LONG Write(const HKEY& key, Body body) {
  if (key.hive == RegHive::None) return ERROR_INVALID_HANDLE;
  if (key.hive == RegHive::ClassesRoot) return ERROR_ACCESS_DENIED;
  Lease db = Connect(key.hive, true);
  if (!db) return ERROR_CANTOPEN;
  // Inside an open transaction the body simply joins it. There is no BEGIN, COMMIT or ROLLBACK
  // here, even when the body fails, because a rollback would also undo the caller's earlier
  // writes; the outermost commit or rollback decides.
  if (db->depth > 0) return body(*db);
  // IMMEDIATE takes the write lock at the start, so what a body checks first, such as whether a
  // key has children, still holds when it writes.
  if (!db->Exec("BEGIN IMMEDIATE")) return ERROR_CANTWRITE;
  const LONG result = body(*db);
  if (result == ERROR_SUCCESS && db->Exec("COMMIT")) {
    db->Committed();
    return ERROR_SUCCESS;
  }
  // Reached when the body fails and when COMMIT itself fails, so the connection is not handed back
  // with a transaction open. The body's own code passes through: deleting an absent value rolls
  // back and still returns ERROR_FILE_NOT_FOUND.
  db->Exec("ROLLBACK");
  return result == ERROR_SUCCESS ? ERROR_CANTWRITE : result;
}

}  // namespace

LONG RegOpenKeyEx(const HKEY& key, const char* subKey, DWORD, REGSAM, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  if (key.hive == RegHive::None) return ERROR_INVALID_HANDLE;
  std::string path = JoinPath(key.path, subKey);
  // A hive root opens without touching the hive, so it works before any file exists.
  if (!path.empty()) {
    if (key.hive == RegHive::ClassesRoot) {
      if (!MimeEntry(*Mime(), path)) return ERROR_FILE_NOT_FOUND;
    } else {
      const std::string folded = Fold(path);
      CachedValue known;
      // Found and not found both leave the lambda as ERROR_SUCCESS, with the difference in
      // `read.exists`; otherwise ReadKept would not keep the negative answer. A missing hive file
      // counts as "not found", while one that cannot be opened is an error.
      const LONG status = ReadKept(key.hive, KeySlot(folded), known, [&](CachedValue& read) {
        Lease db = Connect(key.hive, false);
        if (!db) return db.Missing() ? (read.exists = false, ERROR_SUCCESS) : ERROR_CANTREAD;
        const LONG found = KeyStatus(*db, folded);
        read.exists = found == ERROR_SUCCESS;
        return found == ERROR_CANTREAD ? ERROR_CANTREAD : ERROR_SUCCESS;
      });
      if (status != ERROR_SUCCESS) return status;
      if (!known.exists) return ERROR_FILE_NOT_FOUND;
    }
  }
  *result = HKEY{key.hive, std::move(path)};
  return ERROR_SUCCESS;
}

LONG RegCreateKeyEx(const HKEY& key, const char* subKey, DWORD, const char*, DWORD, REGSAM, const void*, PHKEY result,
                    DWORD* disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  std::string path = JoinPath(key.path, subKey);
  bool created = false;
  const LONG status =
      Write(key, [&](HiveDb& db) { return EnsureKey(db, path, created) ? ERROR_SUCCESS : ERROR_CANTWRITE; });
  // The result and the disposition are written only once the write has succeeded, so a failure
  // leaves the caller's variables alone.
  if (status != ERROR_SUCCESS) return status;
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = HKEY{key.hive, std::move(path)};
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY& key) {
  if (key.hive == RegHive::None) return ERROR_INVALID_HANDLE;
  // The reset handle has hive None, so using it again, or closing it twice, gives
  // ERROR_INVALID_HANDLE. No connection or lock belongs to a key, so there is nothing else to
  // release.
  key = HKEY{};
  return ERROR_SUCCESS;
}

LONG RegQueryValueEx(const HKEY& key, const char* name, DWORD*, DWORD* type, BYTE* data, DWORD* size) {
  if (key.hive == RegHive::None) return ERROR_INVALID_HANDLE;
  const std::string_view valueName = name ? name : "";
  if (key.hive == RegHive::ClassesRoot) {
    const auto types = Mime();
    const MimeTypes::Entry* entry = MimeEntry(*types, key.path);
    // A MIME key has this one value; asking for its default value (null or "") finds nothing.
    if (!entry || Fold(valueName) != Fold(kContentType)) return ERROR_FILE_NOT_FOUND;
    if (type) *type = REG_SZ;
    return CopyOut(ContentTypeBytes(*entry), data, size);
  }
  const std::string folded = Fold(key.path);
  const std::string foldedName = Fold(valueName);
  CachedValue value;
  // The slot is built from folded names, so different spellings of the same value share one kept
  // answer.
  const LONG status = ReadKept(key.hive, ValueSlot(folded, foldedName), value, [&](CachedValue& read) {
    Lease db = Connect(key.hive, false);
    if (!db) return db.Missing() ? (read = CachedValue{}, ERROR_SUCCESS) : ERROR_CANTREAD;
    return QueryValue(*db, folded, foldedName, read) ? ERROR_SUCCESS : ERROR_CANTREAD;
  });
  if (status != ERROR_SUCCESS) return status;
  if (!value.exists) return ERROR_FILE_NOT_FOUND;
  // Set before CopyOut, so the caller learns the type even when the answer is ERROR_MORE_DATA or
  // only the length was asked for.
  if (type) *type = value.type;
  return CopyOut(value.bytes, data, size);
}

LONG RegReadValue(const HKEY& key, std::string_view subKey, std::string_view name, DWORD* type, std::string& bytes) {
  if (key.hive != RegHive::LocalMachine && key.hive != RegHive::CurrentUser) return ERROR_INVALID_HANDLE;
  // The settings' hot path: the slot is the names as spelled ('\x02', key path, '\0', name), so a
  // kept answer costs no folding; the spelling of a setting is the same on every read.
  std::string slot;
  // The 3 extra bytes are the '\x02', the '\' and the '\0', which makes the slot fit in one
  // allocation.
  slot.reserve(key.path.size() + subKey.size() + name.size() + 3);
  slot.push_back('\x02');
  slot.append(key.path).push_back('\\');
  // The NUL keeps key and name apart. Without it, subkey "ab" with name "c" and subkey "a" with
  // name "bc" would share a slot and get each other's answers.
  slot.append(subKey).push_back('\0');
  slot.append(name);
  CachedValue value;
  const LONG status = ReadKept(key.hive, slot, value, [&](CachedValue& read) {
    Lease db = Connect(key.hive, false);
    read = CachedValue{};
    if (!db) return db.Missing() ? ERROR_SUCCESS : ERROR_CANTREAD;
    // No value outlives its key: a missing key holds none.
    std::string folded;
    AppendFoldedPath(folded, key.path);
    AppendFoldedPath(folded, subKey);
    // Folding happens only here, on a cache miss. Two spellings of one setting take two slots but
    // read the same row, and both go stale together when the serial moves.
    return QueryValue(*db, folded, Fold(name), read) ? ERROR_SUCCESS : ERROR_CANTREAD;
  });
  if (status != ERROR_SUCCESS) return status;
  if (!value.exists) return ERROR_FILE_NOT_FOUND;
  if (type) *type = value.type;
  bytes = std::move(value.bytes);
  return ERROR_SUCCESS;
}

LONG RegSetValueEx(const HKEY& key, const char* name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  if (!data && size) return ERROR_INVALID_PARAMETER;
  const std::string_view valueName = name ? name : "";
  return Write(key, [&](HiveDb& db) {
    bool created = false;
    // A key is a plain value and may have been deleted since it was opened, so its rows are made
    // again here; this keeps every stored value under an existing key.
    if (!EnsureKey(db, key.path, created)) return ERROR_CANTWRITE;
    Use use(db, kUpsertValue);
    if (!use) return ERROR_CANTWRITE;
    // The folded name is what lookups match; the name as given is passed beside it for the
    // spelling that enumeration returns.
    use.Text(1, Fold(key.path)).Text(2, Fold(valueName)).Text(3, valueName).Int(4, type).Blob(5, data, size);
    return use.Step() == SQLITE_DONE ? ERROR_SUCCESS : ERROR_CANTWRITE;
  });
}

LONG RegDeleteValue(const HKEY& key, const char* name) {
  const std::string_view valueName = name ? name : "";
  return Write(key, [&](HiveDb& db) {
    Use use(db, kDeleteValue);
    if (!use) return ERROR_CANTWRITE;
    use.Text(1, Fold(key.path)).Text(2, Fold(valueName));
    if (use.Step() != SQLITE_DONE) return ERROR_CANTWRITE;
    // No changed row means there was no such value. Outside a transaction, Write then rolls back
    // and the change counter is not raised.
    return db.Changes() > 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

namespace {

// Removes everything under a key and the key's own values, but leaves the key's row to the caller,
// since RegDeleteTree may have to keep it. It relies on running inside Write's transaction, so a
// failure halfway does not leave half a tree.
LONG DeleteBelow(HiveDb& db, const std::string& folded) {
  if (folded.empty()) {
    return db.Exec("DELETE FROM keys; DELETE FROM vals") ? ERROR_SUCCESS : ERROR_CANTWRITE;
  }
  const std::string from = folded + "\\";
  // ']' is the character right after '\' in ASCII, so the two bounds enclose exactly the paths
  // that begin with the key and a '\'. For "soft\app", "soft\app\x" lies between them, while
  // "soft\app2" sorts before the range and "soft\apple" after it.
  const std::string to = folded + "]";
  for (const Query query : {kDeleteBelowKeys, kDeleteBelowValues}) {
    Use use(db, query);
    if (!use || use.Text(1, from).Text(2, to).Step() != SQLITE_DONE) return ERROR_CANTWRITE;
  }
  // The key's own path has no trailing '\' and so falls outside the range above; its values need a
  // delete of their own.
  Use values(db, kDeleteKeyValues);
  if (!values || values.Text(1, folded).Step() != SQLITE_DONE) return ERROR_CANTWRITE;
  return ERROR_SUCCESS;
}

LONG DeleteKeyRow(HiveDb& db, const std::string& folded) {
  Use use(db, kDeleteKeyRow);
  return use && use.Text(1, folded).Step() == SQLITE_DONE ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

}  // namespace

LONG RegDeleteKey(const HKEY& key, const char* subKey) {
  const std::string folded = Fold(JoinPath(key.path, subKey));
  // The root is refused before any connection is made. A closed key has to get past this test so
  // that Write can answer ERROR_INVALID_HANDLE.
  if (key.hive != RegHive::None && folded.empty()) return ERROR_ACCESS_DENIED;
  return Write(key, [&](HiveDb& db) {
    if (!KeyExists(db, folded)) return ERROR_FILE_NOT_FOUND;
    {
      // The block ends the use of this query before the deletes below begin.
      Use children(db, kHasChildren);
      if (!children) return ERROR_CANTWRITE;
      if (children.Text(1, folded).Step() == SQLITE_ROW) return ERROR_ACCESS_DENIED;
    }
    // Values go before the key's row, and a failure of either delete is reported to Write, so
    // outside a larger transaction neither takes effect alone.
    Use values(db, kDeleteKeyValues);
    if (!values || values.Text(1, folded).Step() != SQLITE_DONE) return ERROR_CANTWRITE;
    return DeleteKeyRow(db, folded);
  });
}

LONG RegDeleteTree(const HKEY& key, const char* subKey) {
  const std::string folded = Fold(JoinPath(key.path, subKey));
  // Decided by the argument, not by the joined path: an open key "a\b" with a null `subKey` is
  // emptied and stays, whereas key "a" with `subKey` "b" loses the row of "a\b" as well.
  const bool keepKey = !subKey || !*subKey;
  return Write(key, [&](HiveDb& db) {
    if (!KeyExists(db, folded)) return ERROR_FILE_NOT_FOUND;
    const LONG status = DeleteBelow(db, folded);
    if (status != ERROR_SUCCESS || keepKey) return status;
    return DeleteKeyRow(db, folded);
  });
}

LONG RegEnumValue(const HKEY& key, DWORD index, char* name, DWORD* nameSize, DWORD*, DWORD* type, BYTE* data,
                  DWORD* dataSize) {
  if (key.hive == RegHive::None) return ERROR_INVALID_HANDLE;
  if (key.hive == RegHive::ClassesRoot) {
    const auto types = Mime();
    const MimeTypes::Entry* entry = MimeEntry(*types, key.path);
    if (!entry || index > 0) return ERROR_NO_MORE_ITEMS;
    if (data && !dataSize) return ERROR_INVALID_PARAMETER;
    const std::string bytes = ContentTypeBytes(*entry);
    // Checked before CopyName, so a data buffer that is too small leaves the name buffer and its
    // size unchanged.
    if (dataSize && data && *dataSize < bytes.size()) return ERROR_MORE_DATA;
    const LONG status = CopyName(kContentType, name, nameSize);
    if (status != ERROR_SUCCESS) return status;
    if (type) *type = REG_SZ;
    return CopyOut(bytes, data, dataSize);
  }
  Lease db = Connect(key.hive, false);
  if (!db) return ERROR_NO_MORE_ITEMS;
  Use use(*db, kEnumValue);
  if (!use) return ERROR_NO_MORE_ITEMS;
  // Nothing is kept between calls; `index` alone picks the row. A loop that deletes values as it
  // goes therefore shifts the ones that follow.
  use.Text(1, Fold(key.path)).Int(2, index);
  const int step = use.Step();
  if (step == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
  if (step != SQLITE_ROW) return ERROR_CANTREAD;
  // This view points into the statement's current row, so `use` must not be stepped again before
  // CopyOut at the end has copied it.
  const std::string_view bytes = use.ColumnBytes(2);
  if (data && !dataSize) return ERROR_INVALID_PARAMETER;
  if (data && *dataSize < bytes.size()) {
    *dataSize = static_cast<DWORD>(bytes.size());
    return ERROR_MORE_DATA;
  }
  const LONG status = CopyName(use.ColumnBytes(0), name, nameSize);
  if (status != ERROR_SUCCESS) return status;
  if (type) *type = static_cast<DWORD>(use.ColumnInt(1));
  return CopyOut(bytes, data, dataSize);
}

LONG RegEnumKeyEx(const HKEY& key, DWORD index, char* name, DWORD* nameSize, DWORD*, char* keyClass, DWORD* classSize,
                  void*) {
  if (key.hive == RegHive::None) return ERROR_INVALID_HANDLE;
  // Run only on success, so a caller that retries after ERROR_MORE_DATA finds its class buffer and
  // size as it left them.
  auto clearClass = [&] {
    if (keyClass && classSize && *classSize > 0) keyClass[0] = '\0';
    if (classSize) *classSize = 0;
  };
  if (key.hive == RegHive::ClassesRoot) {
    const auto types = Mime();
    // The MIME keys are one level deep: only the root has subkeys, and `index` is directly the
    // position in the file's order.
    if (!key.path.empty() || index >= types->entries.size()) return ERROR_NO_MORE_ITEMS;
    const LONG status = CopyName(types->entries[index].extension, name, nameSize);
    if (status == ERROR_SUCCESS) clearClass();
    return status;
  }
  Lease db = Connect(key.hive, false);
  if (!db) return ERROR_NO_MORE_ITEMS;
  Use use(*db, kEnumKey);
  if (!use) return ERROR_NO_MORE_ITEMS;
  use.Text(1, Fold(key.path)).Int(2, index);
  const int step = use.Step();
  if (step == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
  if (step != SQLITE_ROW) return ERROR_CANTREAD;
  const LONG status = CopyName(use.ColumnBytes(0), name, nameSize);
  if (status == ERROR_SUCCESS) clearClass();
  return status;
}
