// One SQLite connection to one hive file, owned by one thread at a time, with the hive's prepared
// statements, and a statement in use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/registry/ChangeCounter.h"
#include "platform/wintypes.h"

struct sqlite3;
struct sqlite3_stmt;

namespace registry {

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

class HiveDb {
 public:
  // Opens the hive file (made first with `create`); null when it cannot be opened.
  static std::unique_ptr<HiveDb> Open(const std::string& file, bool create, unsigned generation);

  HiveDb(sqlite3* db, unsigned generation) : db_(db), generation_(generation) {}
  ~HiveDb();
  HiveDb(const HiveDb&) = delete;
  HiveDb& operator=(const HiveDb&) = delete;

  // The cached statement, reset and ready for binding; null when it cannot be prepared (a file
  // without the tables, for one).
  sqlite3_stmt* Statement(Query query);

  bool Exec(const char* sql);
  // The last statement could not be prepared because the file could not be read.
  bool Unreadable() const { return unreadable_; }
  int Changes() const;
  unsigned Generation() const { return generation_; }

  // After a committed write: tells every reader of the hive.
  void Committed() {
    if (serial_) serial_->Bump();
  }

  int depth = 0;        // nesting of RegBeginTransaction
  bool doomed = false;  // an inner rollback: the outer commit rolls back

 private:
  sqlite3* db_;
  unsigned generation_;
  std::array<sqlite3_stmt*, kQueryCount> statements_{};
  bool unreadable_ = false;
  std::unique_ptr<SerialCounter> serial_;
};

// A statement in use: bound on the way in, reset on the way out.
class Use {
 public:
  Use(HiveDb& db, Query query) : stmt_(db.Statement(query)) {}
  ~Use();
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  explicit operator bool() const { return stmt_ != nullptr; }
  Use& Text(int index, std::string_view text);
  Use& Blob(int index, const BYTE* data, DWORD size);
  Use& Int(int index, std::int64_t value);
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step();
  std::string_view ColumnBytes(int column);
  std::int64_t ColumnInt(int column);

 private:
  sqlite3_stmt* stmt_;
};

}  // namespace registry
