#include "platform/registry/Registry.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "packaging/InstallPaths.h"

namespace {

std::atomic<unsigned> gGeneration{1};

// ---------------------------------------------------------------------------------------------
// Names and paths

std::string Fold(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

// `base` joined with the components of `sub`; empty components (doubled, leading or trailing
// backslashes) are dropped.
std::string JoinPath(std::string_view base, const char* sub) {
  std::string path(base);
  std::string_view rest = sub ? std::string_view(sub) : std::string_view();
  while (!rest.empty()) {
    const size_t cut = rest.find('\\');
    const std::string_view part = rest.substr(0, cut);
    if (!part.empty()) {
      if (!path.empty()) path += '\\';
      path += part;
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return path;
}

std::string ParentOf(std::string_view path) {
  const size_t cut = path.rfind('\\');
  return cut == std::string_view::npos ? std::string() : std::string(path.substr(0, cut));
}

std::string LastComponent(std::string_view path) {
  const size_t cut = path.rfind('\\');
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string EnvOr(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : std::string(fallback);
}

std::string HiveFile(RegHive hive) {
  struct stat st {};
  const bool installed = stat(std::string(kInstalledRegistryFolder).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  const char* named = std::getenv("QUILLGATE_REGISTRY");
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  const std::string folder = RegChooseFolder(named ? named : "", installed, config ? config : "", home ? home : "");
  return folder + (hive == RegHive::LocalMachine ? "/HKLM.db" : "/HKCU.db");
}

// Makes the missing folders on the way to `file`, private to the user (0700): a registry that
// is to be shared is a folder the installer made.
bool MakeFolders(const std::string& file) {
  const size_t slash = file.rfind('/');
  if (slash == std::string::npos || slash == 0) return true;
  const std::string folder = file.substr(0, slash);
  for (size_t at = 1; at <= folder.size(); ++at) {
    if (at == folder.size() || folder[at] == '/') {
      const std::string part = folder.substr(0, at);
      if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

// Creates `file` when missing with the registry's mode for its folder (umask aside); an existing
// file keeps its mode. False when it cannot be made.
bool CreateRegistryFile(const std::string& file) {
  const size_t slash = file.rfind('/');
  const mode_t mode = RegFileModeIn(slash == std::string::npos ? "." : file.substr(0, slash));
  const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return errno == EEXIST;
  const bool made = fchmod(fd, mode) == 0;
  close(fd);
  return made;
}

bool PathExists(const std::string& file) {
  struct stat st {};
  return stat(file.c_str(), &st) == 0;
}

LONG CopyOut(std::string_view bytes, BYTE* data, DWORD* size) {
  if (data && !size) return ERROR_INVALID_PARAMETER;
  const DWORD length = static_cast<DWORD>(bytes.size());
  if (data) {
    if (*size < length) {
      *size = length;
      return ERROR_MORE_DATA;
    }
    if (length) std::memcpy(data, bytes.data(), length);
  }
  if (size) *size = length;
  return ERROR_SUCCESS;
}

// A name into a caller's character buffer: `*nameSize` counts the NUL on the way in, not on the
// way out.
LONG CopyName(std::string_view text, char* name, DWORD* nameSize) {
  if (!name || !nameSize) return ERROR_INVALID_PARAMETER;
  if (*nameSize < text.size() + 1) return ERROR_MORE_DATA;
  if (!text.empty()) std::memcpy(name, text.data(), text.size());
  name[text.size()] = '\0';
  *nameSize = static_cast<DWORD>(text.size());
  return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// A change counter beside each hive file ("HKLM.db.serial"), mapped shared by every process that
// uses the hive: every committed write adds one. A thread keeps the values it has read while the
// counter stays the same, so a repeated read costs no SQLite transaction (whose file locks are
// the main cost of a read).

class SerialCounter {
 public:
  static std::unique_ptr<SerialCounter> Open(const std::string& hiveFile) {
    const std::string file = hiveFile + ".serial";
    if (!CreateRegistryFile(file)) return nullptr;
    const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    void* map = MAP_FAILED;
    if (fstat(fd, &st) == 0 && (st.st_size >= 8 || ftruncate(fd, 8) == 0)) {
      map = mmap(nullptr, 8, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    close(fd);
    if (map == MAP_FAILED) return nullptr;
    return std::make_unique<SerialCounter>(static_cast<std::uint64_t*>(map));
  }
  explicit SerialCounter(std::uint64_t* word) : word_(word) {}
  ~SerialCounter() { munmap(word_, 8); }
  SerialCounter(const SerialCounter&) = delete;
  SerialCounter& operator=(const SerialCounter&) = delete;

  std::uint64_t Load() const { return std::atomic_ref<std::uint64_t>(*word_).load(std::memory_order_acquire); }
  void Bump() { std::atomic_ref<std::uint64_t>(*word_).fetch_add(1, std::memory_order_acq_rel); }

 private:
  std::uint64_t* word_;
};

struct CachedValue {
  bool exists = false;
  DWORD type = REG_NONE;
  std::string bytes;
};

// ---------------------------------------------------------------------------------------------
// One SQLite connection to one hive file, owned by one thread.

enum Query : std::size_t {
  kKeyExists,
  kInsertKey,
  kQueryValue,
  kUpsertValue,
  kDeleteValue,
  kHasChildren,
  kDeleteKeyRow,
  kDeleteKeyValues,
  kDeleteBelowKeys,
  kDeleteBelowValues,
  kEnumValue,
  kEnumKey,
  kQueryCount
};

constexpr std::array<const char*, kQueryCount> kSql = {
    "SELECT 1 FROM keys WHERE folded = ?1",
    "INSERT OR IGNORE INTO keys(folded, parent, name) VALUES(?1, ?2, ?3)",
    "SELECT type, data FROM vals WHERE key = ?1 AND folded = ?2",
    "INSERT INTO vals(key, folded, name, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, data = excluded.data",
    "DELETE FROM vals WHERE key = ?1 AND folded = ?2",
    "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1",
    "DELETE FROM keys WHERE folded = ?1",
    "DELETE FROM vals WHERE key = ?1",
    // Everything below a key: paths from "<key>\" up to, not including, "<key>]" (']' follows '\').
    "DELETE FROM keys WHERE folded >= ?1 AND folded < ?2",
    "DELETE FROM vals WHERE key >= ?1 AND key < ?2",
    "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY rowid LIMIT 1 OFFSET ?2",
    "SELECT name FROM keys WHERE parent = ?1 ORDER BY rowid LIMIT 1 OFFSET ?2",
};

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    "  folded TEXT PRIMARY KEY, parent TEXT NOT NULL, name TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS keys_parent ON keys(parent);"
    "CREATE TABLE IF NOT EXISTS vals("
    "  key TEXT NOT NULL, folded TEXT NOT NULL, name TEXT NOT NULL,"
    "  type INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE(key, folded));";

class HiveDb {
 public:
  static std::unique_ptr<HiveDb> Open(const std::string& file, bool create, unsigned generation) {
    sqlite3* db = nullptr;
    // SQLite gives its journals the mode and owner of the database file, so the file made here
    // sets them for all three.
    if (create && !CreateRegistryFile(file)) return nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return nullptr;
    }
    auto hive = std::make_unique<HiveDb>(db, generation);
    hive->serial_ = SerialCounter::Open(file);
    // Two programs write at once: a writer waits for the other instead of failing.
    sqlite3_busy_timeout(db, 5000);
    if (sqlite3_db_readonly(db, "main") == 0) {
      sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
      sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
      sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
    }
    return hive;
  }

  HiveDb(sqlite3* db, unsigned generation) : db_(db), generation_(generation) {}
  ~HiveDb() {
    for (sqlite3_stmt* stmt : statements_) sqlite3_finalize(stmt);
    sqlite3_close(db_);
  }
  HiveDb(const HiveDb&) = delete;
  HiveDb& operator=(const HiveDb&) = delete;

  // The cached statement, reset and ready for binding; null when it cannot be prepared (a file
  // without the tables, for one).
  sqlite3_stmt* Statement(Query query) {
    sqlite3_stmt*& stmt = statements_[query];
    if (!stmt) {
      const int prepared = sqlite3_prepare_v3(db_, kSql[query], -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
      if (prepared != SQLITE_OK) {
        sqlite3_finalize(stmt);
        stmt = nullptr;
      }
      // A file without the tables fails with SQLITE_ERROR; a damaged one (not a database, corrupt,
      // unreadable) with another code, and is no answer about what it holds.
      unreadable_ = prepared != SQLITE_OK && prepared != SQLITE_ERROR;
    }
    return stmt;
  }

  bool Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
  // The last statement could not be prepared because the file could not be read.
  bool Unreadable() const { return unreadable_; }
  int Changes() const { return sqlite3_changes(db_); }
  unsigned Generation() const { return generation_; }

  // After a committed write: tells every reader of the hive.
  void Committed() {
    if (serial_) serial_->Bump();
  }

  // The thread's cache of reads, emptied when the hive changed since; null when reads must go to
  // the file (no counter, or inside a transaction whose writes are not yet committed).
  std::unordered_map<std::string, CachedValue>* Cache() {
    if (!serial_ || depth > 0) return nullptr;
    const std::uint64_t serial = serial_->Load();
    if (serial != cacheSerial_ || cache_.size() > 4096) {
      cache_.clear();
      cacheSerial_ = serial;
    }
    return &cache_;
  }

  int depth = 0;        // nesting of RegBeginTransaction
  bool doomed = false;  // an inner rollback: the outer commit rolls back

 private:
  sqlite3* db_;
  unsigned generation_;
  std::array<sqlite3_stmt*, kQueryCount> statements_{};
  bool unreadable_ = false;
  std::unique_ptr<SerialCounter> serial_;
  std::unordered_map<std::string, CachedValue> cache_;
  std::uint64_t cacheSerial_ = 0;
};

// A statement in use: bound on the way in, reset on the way out.
class Use {
 public:
  Use(HiveDb& db, Query query) : stmt_(db.Statement(query)) {}
  ~Use() {
    if (stmt_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  explicit operator bool() const { return stmt_ != nullptr; }
  Use& Text(int index, std::string_view text) {
    // An empty text binds as '', never as NULL (which would match nothing).
    sqlite3_bind_text(stmt_, index, text.data() ? text.data() : "", static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Use& Blob(int index, const BYTE* data, DWORD size) {
    // A zero-length blob still binds as a blob, never as NULL.
    static const BYTE kNothing = 0;
    sqlite3_bind_blob(stmt_, index, size ? data : &kNothing, static_cast<int>(size), SQLITE_TRANSIENT);
    return *this;
  }
  Use& Int(int index, std::int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  int Step() { return sqlite3_step(stmt_); }
  std::string_view ColumnBytes(int column) {
    const void* bytes = sqlite3_column_blob(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    return bytes ? std::string_view(static_cast<const char*>(bytes), static_cast<size_t>(size)) : std::string_view();
  }
  std::int64_t ColumnInt(int column) { return sqlite3_column_int64(stmt_, column); }

 private:
  sqlite3_stmt* stmt_;
};

// Connections that threads have finished with. The gateway serves every browser connection on a
// short-lived thread of its own: opening a hive costs far more than the reads a request makes,
// so a thread that ends hands its connections (and their read caches) to the next one.
class ConnectionPool {
 public:
  static constexpr std::size_t kMaxIdle = 64;

  std::unique_ptr<HiveDb> Take(std::size_t slot, unsigned generation) {
    std::lock_guard guard(mutex_);
    auto& idle = idle_[slot];
    while (!idle.empty()) {
      std::unique_ptr<HiveDb> db = std::move(idle.back());
      idle.pop_back();
      if (db->Generation() == generation) return db;
    }
    return nullptr;
  }

  void Give(std::size_t slot, std::unique_ptr<HiveDb> db) {
    if (!db || db->depth != 0 || db->Generation() != gGeneration.load(std::memory_order_acquire)) return;
    std::lock_guard guard(mutex_);
    if (idle_[slot].size() < kMaxIdle) idle_[slot].push_back(std::move(db));
  }

 private:
  std::mutex mutex_;
  std::array<std::vector<std::unique_ptr<HiveDb>>, 2> idle_;
};

// Never destroyed: threads still running while the process exits may hand connections back.
ConnectionPool& Pool() {
  alignas(ConnectionPool) static unsigned char storage[sizeof(ConnectionPool)];
  static ConnectionPool* const pool = ::new (storage) ConnectionPool();
  return *pool;
}

struct ThreadHives {
  std::array<std::unique_ptr<HiveDb>, 2> slots;
  ~ThreadHives() {
    for (std::size_t i = 0; i < slots.size(); ++i) Pool().Give(i, std::move(slots[i]));
  }
};
thread_local ThreadHives tHives;

std::size_t SlotOf(RegHive hive) { return hive == RegHive::LocalMachine ? 0 : 1; }

// A connection lent to the calling thread for one call; it goes back to the pool afterwards
// unless the thread has a transaction open on it, which keeps it until the transaction ends.
class Lease {
 public:
  Lease(std::unique_ptr<HiveDb>* slot, std::size_t index) : slot_(slot), index_(index) {}
  ~Lease() {
    if (slot_ != nullptr && *slot_ && (*slot_)->depth == 0) Pool().Give(index_, std::move(*slot_));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  explicit operator bool() const { return slot_ != nullptr && *slot_; }
  // Without a connection: the hive file does not exist (rather than failing to open).
  bool Missing() const { return slot_ == nullptr; }
  HiveDb* operator->() const { return slot_->get(); }
  HiveDb& operator*() const { return **slot_; }

 private:
  std::unique_ptr<HiveDb>* slot_;
  std::size_t index_;
};

// A connection to the hive for the calling thread; with `create` the file is made when missing,
// otherwise a missing file gives none.
Lease Connect(RegHive hive, bool create) {
  const std::size_t index = SlotOf(hive);
  std::unique_ptr<HiveDb>& slot = tHives.slots[index];
  const unsigned generation = gGeneration.load(std::memory_order_acquire);
  if (slot && slot->Generation() != generation && slot->depth == 0) slot.reset();
  if (!slot) slot = Pool().Take(index, generation);
  if (!slot) {
    const std::string file = HiveFile(hive);
    if (!create && !PathExists(file)) return Lease(nullptr, index);
    if (create && !MakeFolders(file)) return Lease(nullptr, index);
    slot = HiveDb::Open(file, create, generation);
  }
  return Lease(&slot, index);
}

// Each hive's counter as the whole process sees it, for callers that keep what they read across
// threads (the settings). Mapped once per generation; a mapping of an earlier generation is kept
// until the process ends, because another thread may still be reading through it.
class SharedSerials {
 public:
  const SerialCounter* Get(RegHive hive, unsigned generation) {
    const std::size_t slot = SlotOf(hive);
    if (const Mapping* current = current_[slot].load(std::memory_order_acquire);
        current != nullptr && current->generation == generation) {
      return current->counter.get();
    }
    std::lock_guard guard(mutex_);
    if (const Mapping* current = current_[slot].load(std::memory_order_acquire);
        current != nullptr && current->generation == generation) {
      return current->counter.get();
    }
    // A hive that does not exist yet has no counter: nothing read from it may be kept.
    const std::string file = HiveFile(hive);
    if (!PathExists(file)) return nullptr;
    auto mapping = std::make_unique<Mapping>(Mapping{generation, SerialCounter::Open(file)});
    if (!mapping->counter) return nullptr;
    current_[slot].store(mapping.get(), std::memory_order_release);
    kept_.push_back(std::move(mapping));
    return kept_.back()->counter.get();
  }

 private:
  struct Mapping {
    unsigned generation;
    std::unique_ptr<SerialCounter> counter;
  };
  std::mutex mutex_;
  std::array<std::atomic<const Mapping*>, 2> current_{};
  std::vector<std::unique_ptr<Mapping>> kept_;
};

// Never destroyed, like the pool: detached threads may read settings while the process exits.
SharedSerials& Serials() {
  alignas(SharedSerials) static unsigned char storage[sizeof(SharedSerials)];
  static SharedSerials* const serials = ::new (storage) SharedSerials();
  return *serials;
}

// ERROR_SUCCESS, ERROR_FILE_NOT_FOUND, or ERROR_CANTREAD when the file could not be read.
LONG KeyStatus(HiveDb& db, const std::string& folded) {
  if (folded.empty()) return ERROR_SUCCESS;
  auto* cache = db.Cache();
  // Cache entries of keys carry a leading '\x01'; value entries start with the key path.
  std::string slot;
  if (cache) {
    slot = "\x01" + folded;
    const auto found = cache->find(slot);
    if (found != cache->end()) return found->second.exists ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  }
  Use use(db, kKeyExists);
  if (!use) return db.Unreadable() ? ERROR_CANTREAD : ERROR_FILE_NOT_FOUND;  // no tables, no keys
  const int step = use.Text(1, folded).Step();
  if (step != SQLITE_ROW && step != SQLITE_DONE) return ERROR_CANTREAD;
  if (cache) (*cache)[slot].exists = step == SQLITE_ROW;
  return step == SQLITE_ROW ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

bool KeyExists(HiveDb& db, const std::string& folded) { return KeyStatus(db, folded) == ERROR_SUCCESS; }

// A hive without a connection: it does not exist, or its file could not be opened (no
// descriptor left, for one), which is no answer about what it holds.
LONG NoConnection(const Lease& db) { return db.Missing() ? ERROR_FILE_NOT_FOUND : ERROR_CANTREAD; }

// Inserts the rows of the key and of its missing parents; true when the key itself was new.
bool EnsureKey(HiveDb& db, const std::string& path, bool& created) {
  created = false;
  size_t at = 0;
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
  if (db->depth > 0) return body(*db);
  if (!db->Exec("BEGIN IMMEDIATE")) return ERROR_CANTWRITE;
  const LONG result = body(*db);
  if (result == ERROR_SUCCESS && db->Exec("COMMIT")) {
    db->Committed();
    return ERROR_SUCCESS;
  }
  db->Exec("ROLLBACK");
  return result == ERROR_SUCCESS ? ERROR_CANTWRITE : result;
}

// ---------------------------------------------------------------------------------------------
// HKEY_CLASSES_ROOT from the MIME type list.

struct MimeTypes {
  struct Entry {
    std::string extension;  // ".txt", as first listed
    std::string type;
  };
  std::vector<Entry> entries;                          // in the order of the file
  std::unordered_map<std::string, std::size_t> byKey;  // folded ".txt" → index
};

std::shared_ptr<const MimeTypes> LoadMimeTypes() {
  auto types = std::make_shared<MimeTypes>();
  std::ifstream file(EnvOr("QUILLGATE_MIME_TYPES", "/etc/mime.types"));
  std::string line;
  while (std::getline(file, line)) {
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::vector<std::string> words;
    size_t at = 0;
    while (true) {
      at = line.find_first_not_of(" \t\r", at);
      if (at == std::string::npos) break;
      const size_t end = line.find_first_of(" \t\r", at);
      words.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) break;
      at = end;
    }
    for (size_t i = 1; i < words.size(); ++i) {
      const std::string extension = "." + words[i];
      if (types->byKey.emplace(Fold(extension), types->entries.size()).second) {
        types->entries.push_back({extension, words[0]});
      }
    }
  }
  return types;
}

std::shared_ptr<const MimeTypes> Mime() {
  static std::mutex lock;
  static std::shared_ptr<const MimeTypes> cached;
  static unsigned cachedGeneration = 0;
  const std::lock_guard guard(lock);
  const unsigned generation = gGeneration.load(std::memory_order_acquire);
  if (!cached || cachedGeneration != generation) {
    cached = LoadMimeTypes();
    cachedGeneration = generation;
  }
  return cached;
}

constexpr std::string_view kContentType = "Content Type";

// The MIME entry of an HKCR key path, or null for the root and unknown keys.
const MimeTypes::Entry* MimeEntry(const MimeTypes& types, const std::string& path) {
  const auto found = types.byKey.find(Fold(path));
  return found == types.byKey.end() ? nullptr : &types.entries[found->second];
}

std::string ContentTypeBytes(const MimeTypes::Entry& entry) {
  std::string bytes = entry.type;
  bytes += '\0';
  return bytes;
}

}  // namespace

// -----------------------------------------------------------------------------------------------

LONG RegOpenKeyEx(const HKEY& key, const char* subKey, DWORD, REGSAM, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  if (key.hive == RegHive::None) return ERROR_INVALID_HANDLE;
  std::string path = JoinPath(key.path, subKey);
  if (!path.empty()) {
    if (key.hive == RegHive::ClassesRoot) {
      if (!MimeEntry(*Mime(), path)) return ERROR_FILE_NOT_FOUND;
    } else {
      Lease db = Connect(key.hive, false);
      if (!db) return NoConnection(db);
      if (const LONG status = KeyStatus(*db, Fold(path)); status != ERROR_SUCCESS) return status;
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
  if (status != ERROR_SUCCESS) return status;
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = HKEY{key.hive, std::move(path)};
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY& key) {
  if (key.hive == RegHive::None) return ERROR_INVALID_HANDLE;
  key = HKEY{};
  return ERROR_SUCCESS;
}

LONG RegQueryValueEx(const HKEY& key, const char* name, DWORD*, DWORD* type, BYTE* data, DWORD* size) {
  if (key.hive == RegHive::None) return ERROR_INVALID_HANDLE;
  const std::string_view valueName = name ? name : "";
  if (key.hive == RegHive::ClassesRoot) {
    const auto types = Mime();
    const MimeTypes::Entry* entry = MimeEntry(*types, key.path);
    if (!entry || Fold(valueName) != Fold(kContentType)) return ERROR_FILE_NOT_FOUND;
    if (type) *type = REG_SZ;
    return CopyOut(ContentTypeBytes(*entry), data, size);
  }
  Lease db = Connect(key.hive, false);
  if (!db) return NoConnection(db);
  const std::string folded = Fold(key.path);
  const std::string foldedName = Fold(valueName);
  auto* cache = db->Cache();
  std::string slot;
  if (cache) {
    slot = folded;
    slot += '\0';
    slot += foldedName;
    const auto found = cache->find(slot);
    if (found != cache->end()) {
      if (!found->second.exists) return ERROR_FILE_NOT_FOUND;
      if (type) *type = found->second.type;
      return CopyOut(found->second.bytes, data, size);
    }
  }
  Use use(*db, kQueryValue);
  if (!use) return db->Unreadable() ? ERROR_CANTREAD : ERROR_FILE_NOT_FOUND;
  use.Text(1, folded).Text(2, foldedName);
  const int step = use.Step();
  if (step != SQLITE_ROW && step != SQLITE_DONE) return ERROR_CANTREAD;
  CachedValue value;
  value.exists = step == SQLITE_ROW;
  if (value.exists) {
    value.type = static_cast<DWORD>(use.ColumnInt(0));
    value.bytes = std::string(use.ColumnBytes(1));
  }
  if (cache) (*cache)[slot] = value;
  if (!value.exists) return ERROR_FILE_NOT_FOUND;
  if (type) *type = value.type;
  return CopyOut(value.bytes, data, size);
}

LONG RegSetValueEx(const HKEY& key, const char* name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  if (!data && size) return ERROR_INVALID_PARAMETER;
  const std::string_view valueName = name ? name : "";
  return Write(key, [&](HiveDb& db) {
    bool created = false;
    if (!EnsureKey(db, key.path, created)) return ERROR_CANTWRITE;
    Use use(db, kUpsertValue);
    if (!use) return ERROR_CANTWRITE;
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
    return db.Changes() > 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

namespace {

LONG DeleteBelow(HiveDb& db, const std::string& folded) {
  if (folded.empty()) {
    return db.Exec("DELETE FROM keys; DELETE FROM vals") ? ERROR_SUCCESS : ERROR_CANTWRITE;
  }
  const std::string from = folded + "\\";
  const std::string to = folded + "]";
  for (const Query query : {kDeleteBelowKeys, kDeleteBelowValues}) {
    Use use(db, query);
    if (!use || use.Text(1, from).Text(2, to).Step() != SQLITE_DONE) return ERROR_CANTWRITE;
  }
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
  if (key.hive != RegHive::None && folded.empty()) return ERROR_ACCESS_DENIED;
  return Write(key, [&](HiveDb& db) {
    if (!KeyExists(db, folded)) return ERROR_FILE_NOT_FOUND;
    {
      Use children(db, kHasChildren);
      if (!children) return ERROR_CANTWRITE;
      if (children.Text(1, folded).Step() == SQLITE_ROW) return ERROR_ACCESS_DENIED;
    }
    Use values(db, kDeleteKeyValues);
    if (!values || values.Text(1, folded).Step() != SQLITE_DONE) return ERROR_CANTWRITE;
    return DeleteKeyRow(db, folded);
  });
}

LONG RegDeleteTree(const HKEY& key, const char* subKey) {
  const std::string folded = Fold(JoinPath(key.path, subKey));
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
  use.Text(1, Fold(key.path)).Int(2, index);
  const int step = use.Step();
  if (step == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
  if (step != SQLITE_ROW) return ERROR_CANTREAD;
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
  auto clearClass = [&] {
    if (keyClass && classSize && *classSize > 0) keyClass[0] = '\0';
    if (classSize) *classSize = 0;
  };
  if (key.hive == RegHive::ClassesRoot) {
    const auto types = Mime();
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

// -----------------------------------------------------------------------------------------------

LONG RegBeginTransaction(const HKEY& key) {
  if (key.hive == RegHive::None) return ERROR_INVALID_HANDLE;
  if (key.hive == RegHive::ClassesRoot) return ERROR_ACCESS_DENIED;
  Lease db = Connect(key.hive, true);
  if (!db) return ERROR_CANTOPEN;
  if (db->depth == 0) {
    // IMMEDIATE takes the write lock now (waiting for another writer), so no later write of the
    // transaction can fail for a lock the reads would otherwise have to upgrade.
    if (!db->Exec("BEGIN IMMEDIATE")) return ERROR_CANTWRITE;
    db->doomed = false;
  }
  ++db->depth;
  return ERROR_SUCCESS;
}

namespace {

HiveDb* OpenTransaction(const HKEY& key) {
  if (key.hive != RegHive::LocalMachine && key.hive != RegHive::CurrentUser) return nullptr;
  HiveDb* db = tHives.slots[SlotOf(key.hive)].get();
  return db && db->depth > 0 ? db : nullptr;
}

}  // namespace

LONG RegCommitTransaction(const HKEY& key) {
  HiveDb* db = OpenTransaction(key);
  if (!db) return ERROR_INVALID_PARAMETER;
  if (--db->depth > 0) return ERROR_SUCCESS;
  if (!db->doomed && db->Exec("COMMIT")) {
    db->Committed();
    return ERROR_SUCCESS;
  }
  db->Exec("ROLLBACK");
  db->doomed = false;
  return ERROR_CANTWRITE;
}

LONG RegRollbackTransaction(const HKEY& key) {
  HiveDb* db = OpenTransaction(key);
  if (!db) return ERROR_INVALID_PARAMETER;
  if (--db->depth > 0) {
    db->doomed = true;
    return ERROR_SUCCESS;
  }
  db->doomed = false;
  return db->Exec("ROLLBACK") ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

RegTransaction::RegTransaction(const HKEY& key) : key_(key), active_(RegBeginTransaction(key) == ERROR_SUCCESS) {}

RegTransaction::~RegTransaction() {
  if (active_) RegRollbackTransaction(key_);
}

LONG RegTransaction::Commit() {
  if (!active_) return ERROR_INVALID_PARAMETER;
  active_ = false;
  return RegCommitTransaction(key_);
}

std::string RegChooseFolder(std::string_view named, bool installedExists, std::string_view configHome,
                            std::string_view home) {
  if (!named.empty()) return std::string(named);
  if (installedExists) return std::string(kInstalledRegistryFolder);
  const std::string base = !configHome.empty() ? std::string(configHome) : std::string(home) + "/.config";
  return base + "/quillgate";
}

unsigned RegFileModeIn(const std::string& folder) {
  struct stat st {};
  return stat(folder.c_str(), &st) == 0 && (st.st_mode & S_ISGID) ? 0660 : 0600;
}

std::string RegHiveFile(const HKEY& key) {
  if (key.hive == RegHive::LocalMachine || key.hive == RegHive::CurrentUser) return HiveFile(key.hive);
  return {};
}

void RegReloadHives() { gGeneration.fetch_add(1, std::memory_order_acq_rel); }

bool RegChangeSerial(const HKEY& key, std::uint64_t& serial) {
  if (key.hive != RegHive::LocalMachine && key.hive != RegHive::CurrentUser) return false;
  // Inside the thread's own transaction its reads must see its writes, which no counter shows yet.
  if (const auto& own = tHives.slots[SlotOf(key.hive)]; own && own->depth > 0) return false;
  const unsigned generation = gGeneration.load(std::memory_order_acquire);
  const SerialCounter* counter = Serials().Get(key.hive, generation);
  if (counter == nullptr) return false;
  // A reload starts the count afresh in another file: the generation keeps the two apart.
  serial = (static_cast<std::uint64_t>(generation) << 48) ^ counter->Load();
  return true;
}
