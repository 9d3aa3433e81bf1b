// Several writes of one hive as one transaction, on the calling thread's connection.
#include "platform/registry/ConnectionPool.h"
#include "platform/registry/Registry.h"

using registry::Connect;
using registry::HiveDb;
using registry::Lease;
using registry::OpenTransaction;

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

LONG RegCommitTransaction(const HKEY& key) {
  HiveDb* db = OpenTransaction(key.hive);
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
  HiveDb* db = OpenTransaction(key.hive);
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
