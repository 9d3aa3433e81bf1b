// What the gateway makes sure of before it trusts the registry, and keeps it recoverable by:
// one gateway per registry folder (a lock file), every hive sound and writable, and a copy of
// each hive beside it ("HKCU.db.bak").
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/registry/Registry.h"

// Something wrong with a file of the registry: the file and what was found.
struct HiveProblem {
  std::string file;
  std::string diagnostic;
};

// Checks HKLM and HKCU, each that exists: it opens, passes SQLite's quick_check, holds the
// registry's tables, and can be written; and that the folder can be written. A hive that is
// missing is fine (it is made on the first write). The problems found, none when all is well.
std::vector<HiveProblem> RegCheckHives();

// Copies the hive of `key` with SQLite's backup API to "<hive>.bak" (the hive's mode), through a
// temporary file renamed over the old copy, so a copy is whole or not there. A hive that fails
// quick_check is never copied, so a good copy is never replaced by a damaged one. A missing hive
// is nothing to copy: true. False with the problem otherwise.
bool RegBackupHive(const HKEY& key, HiveProblem& problem);

// The exclusive lock on "<registry folder>/gateway.lock" that one gateway holds while it runs; the
// file holds that gateway's pid. Released when the object goes (or the process ends).
class RegFolderLock {
 public:
  // Null when another process holds it (`holder` its pid, 0 when unknown) or the file cannot be
  // made (the problem says which).
  static std::unique_ptr<RegFolderLock> Acquire(long& holder, HiveProblem& problem);
  explicit RegFolderLock(int fd) : fd_(fd) {}
  ~RegFolderLock();
  RegFolderLock(const RegFolderLock&) = delete;
  RegFolderLock& operator=(const RegFolderLock&) = delete;

 private:
  int fd_;
};
