#include "platform/registry/HiveHealth.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

std::string FolderOf(const std::string& file) {
  const std::size_t slash = file.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
}

bool Exists(const std::string& file) {
  struct stat st {};
  return lstat(file.c_str(), &st) == 0;
}

// An open SQLite connection, closed on every way out.
class Database {
 public:
  Database(const std::string& file, int flags) { opened_ = sqlite3_open_v2(file.c_str(), &db_, flags, nullptr); }
  ~Database() { sqlite3_close(db_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  bool Open() const { return opened_ == SQLITE_OK; }
  sqlite3* Get() const { return db_; }
  std::string Error() const { return db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(opened_); }

  // The first column of the first row, or false with the error.
  bool Single(const char* sql, std::string& result) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      result = Error();
      sqlite3_finalize(stmt);
      return false;
    }
    const int step = sqlite3_step(stmt);
    const bool row = step == SQLITE_ROW;
    if (row) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      result = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    } else {
      result = Error();
    }
    sqlite3_finalize(stmt);
    return row;
  }

  bool Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

 private:
  sqlite3* db_ = nullptr;
  int opened_ = SQLITE_ERROR;
};

// quick_check and the registry's tables; "" when the hive is sound, else what is wrong.
std::string Soundness(Database& db) {
  if (!db.Open()) return "cannot be opened: " + db.Error();
  std::string verdict;
  if (!db.Single("PRAGMA quick_check", verdict)) return "cannot be read: " + verdict;
  if (verdict != "ok") {
    // The check's findings come as lines: one line of them, bounded, for the event.
    for (char& c : verdict) {
      if (c == '\n') c = ' ';
    }
    constexpr std::size_t kMaxFinding = 300;
    if (verdict.size() > kMaxFinding) verdict = verdict.substr(0, kMaxFinding) + "...";
    return "is damaged (quick_check: " + verdict + ")";
  }
  std::string tables;
  if (!db.Single("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('keys', 'vals')", tables))
    return "cannot be read: " + tables;
  if (tables != "2") return "is no registry hive (its tables are missing)";
  return {};
}

std::string CheckHive(const std::string& file) {
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return "cannot be opened: " + std::string(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return "is no file";
  // SQLite would open what it cannot read and fail later; the file is tried as the gateway's
  // threads will open it, read and write.
  const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return "cannot be opened for reading and writing: " + std::string(std::strerror(errno));
  close(fd);
  Database db(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  sqlite3_busy_timeout(db.Get(), 5000);
  if (std::string wrong = Soundness(db); !wrong.empty()) return wrong;
  if (sqlite3_db_readonly(db.Get(), "main") != 0) return "cannot be written (read-only)";
  if (!db.Exec("BEGIN IMMEDIATE")) return "cannot be written: " + db.Error();
  db.Exec("ROLLBACK");
  return {};
}

// A file made and removed again in the folder: journals and new hives are made there.
std::string CheckFolderWritable(const std::string& folder) {
  if (!Exists(folder)) return {};  // made on the first write
  const std::string probe = folder + "/.write-check-" + std::to_string(getpid());
  const int fd = open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot be written: " + std::string(std::strerror(errno));
  close(fd);
  unlink(probe.c_str());
  return {};
}

// The registry's folders are private to the user unless made by the installer.
bool MakeFolder(const std::string& folder) {
  for (std::size_t at = 1; at <= folder.size(); ++at) {
    if (at == folder.size() || folder[at] == '/') {
      const std::string part = folder.substr(0, at);
      if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

}  // namespace

std::vector<HiveProblem> RegCheckHives() {
  std::vector<HiveProblem> problems;
  const std::string folder = FolderOf(RegHiveFile(HKEY_CURRENT_USER));
  if (std::string wrong = CheckFolderWritable(folder); !wrong.empty()) problems.push_back({folder, wrong});
  for (const HKEY* key : {&HKEY_LOCAL_MACHINE, &HKEY_CURRENT_USER}) {
    const std::string file = RegHiveFile(*key);
    if (!Exists(file)) continue;
    if (std::string wrong = CheckHive(file); !wrong.empty()) problems.push_back({file, wrong});
  }
  return problems;
}

bool RegBackupHive(const HKEY& key, HiveProblem& problem) {
  const std::string file = RegHiveFile(key);
  if (!Exists(file)) return true;
  const std::string copy = file + ".bak";
  const std::string partial = copy + ".part";
  problem = {file, {}};
  Database source(file, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  sqlite3_busy_timeout(source.Get(), 5000);
  if (std::string wrong = Soundness(source); !wrong.empty()) {
    problem.diagnostic = wrong + "; the copy " + copy + " is left as it was";
    return false;
  }
  struct stat st {};
  const mode_t mode = stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
  unlink(partial.c_str());
  const int fd = open(partial.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    problem = {partial, "cannot be made: " + std::string(std::strerror(errno))};
    return false;
  }
  // The hive's mode, whatever the umask (a set-group-ID folder gives it the group).
  bool copied = fchmod(fd, mode) == 0;
  close(fd);
  {
    Database target(partial, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    sqlite3_backup* backup = target.Open() ? sqlite3_backup_init(target.Get(), "main", source.Get(), "main") : nullptr;
    if (backup == nullptr) {
      copied = false;
      problem = {partial, "cannot be written: " + target.Error()};
    } else {
      // Another program's write may hold the hive a moment; never longer than a few seconds, so a
      // shutdown is never held up by it.
      constexpr int kMaxWaits = 100;
      int step = SQLITE_OK;
      int waits = 0;
      do {
        step = sqlite3_backup_step(backup, -1);
        if (step == SQLITE_BUSY || step == SQLITE_LOCKED) sqlite3_sleep(50);
      } while (step == SQLITE_OK || ((step == SQLITE_BUSY || step == SQLITE_LOCKED) && ++waits < kMaxWaits));
      sqlite3_backup_finish(backup);
      if (step != SQLITE_DONE) {
        copied = false;
        problem = {partial, "copy failed: " + std::string(sqlite3_errstr(step))};
      } else {
        // The copy stands alone: no journal of its own beside it.
        target.Exec("PRAGMA journal_mode=DELETE");
      }
    }
  }
  if (copied && rename(partial.c_str(), copy.c_str()) != 0) {
    copied = false;
    problem = {copy, "cannot be written: " + std::string(std::strerror(errno))};
  }
  if (!copied) unlink(partial.c_str());
  return copied;
}

std::unique_ptr<RegFolderLock> RegFolderLock::Acquire(long& holder, HiveProblem& problem) {
  holder = 0;
  const std::string folder = FolderOf(RegHiveFile(HKEY_CURRENT_USER));
  const std::string file = folder + "/gateway.lock";
  problem = {file, {}};
  if (!MakeFolder(folder)) {
    problem = {folder, "cannot be made: " + std::string(std::strerror(errno))};
    return nullptr;
  }
  const mode_t mode = RegFileModeIn(folder);
  const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) {
    problem.diagnostic = "cannot be opened: " + std::string(std::strerror(errno));
    return nullptr;
  }
  // The registry's mode whatever the umask (a file of another user keeps its own).
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 07777) != mode) {
    [[maybe_unused]] const int moded = fchmod(fd, mode);
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    char text[32] = {};
    const ssize_t got = pread(fd, text, sizeof text - 1, 0);
    if (got > 0) holder = std::strtol(text, nullptr, 10);
    close(fd);
    problem.diagnostic = error == EWOULDBLOCK
                             ? "another gateway uses this registry folder (pid " + std::to_string(holder) + ")"
                             : "cannot be locked: " + std::string(std::strerror(error));
    return nullptr;
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    problem.diagnostic = "cannot be written: " + std::string(std::strerror(errno));
    close(fd);
    return nullptr;
  }
  return std::make_unique<RegFolderLock>(fd);
}

RegFolderLock::~RegFolderLock() {
  // The pid goes with the lock, so a stale number never names a gateway that is gone.
  [[maybe_unused]] const int cleared = ftruncate(fd_, 0);
  close(fd_);
}
