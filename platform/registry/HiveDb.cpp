#include "platform/registry/HiveDb.h"

#include <sqlite3.h>

#include "platform/registry/RegistryPaths.h"

namespace registry {

namespace {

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

}  // namespace

std::unique_ptr<HiveDb> HiveDb::Open(const std::string& file, bool create, unsigned generation) {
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

HiveDb::~HiveDb() {
  for (sqlite3_stmt* stmt : statements_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

sqlite3_stmt* HiveDb::Statement(Query query) {
  sqlite3_stmt*& stmt = statements_[query];
  if (!stmt) {
    const int prepared = sqlite3_prepare_v3(db_, kSql[query], -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (prepared != SQLITE_OK) {
      sqlite3_finalize(stmt);
      stmt = nullptr;
    }
    // A file without the tables fails with SQLITE_ERROR; a damaged one (no database, corrupt,
    // unreadable) with another code, and is no answer about what it holds.
    unreadable_ = prepared != SQLITE_OK && prepared != SQLITE_ERROR;
  }
  return stmt;
}

bool HiveDb::Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

int HiveDb::Changes() const { return sqlite3_changes(db_); }

Use::~Use() {
  if (stmt_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

Use& Use::Text(int index, std::string_view text) {
  // An empty text binds as '', never as NULL (which would match nothing).
  sqlite3_bind_text(stmt_, index, text.data() ? text.data() : "", static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}

Use& Use::Blob(int index, const BYTE* data, DWORD size) {
  // A zero-length blob still binds as a blob, never as NULL.
  static const BYTE kNothing = 0;
  sqlite3_bind_blob(stmt_, index, size ? data : &kNothing, static_cast<int>(size), SQLITE_TRANSIENT);
  return *this;
}

Use& Use::Int(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

int Use::Step() { return sqlite3_step(stmt_); }

std::string_view Use::ColumnBytes(int column) {
  const void* bytes = sqlite3_column_blob(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  return bytes ? std::string_view(static_cast<const char*>(bytes), static_cast<size_t>(size)) : std::string_view();
}

std::int64_t Use::ColumnInt(int column) { return sqlite3_column_int64(stmt_, column); }

}  // namespace registry
