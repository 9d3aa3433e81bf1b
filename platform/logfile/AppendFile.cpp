/*
 * Appends lines to a log file that stays open between calls, and reopens it when the path changes
 * or the name no longer leads to the open file. Append does this under lock_, which OpenLocked,
 * StillNamedLocked and Lose rely on their caller to hold. Lines that fail to be written are
 * counted and the error text is kept for LastError.
 */
#include "platform/logfile/AppendFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

// How often the name is compared with the open file: a line written in between, after a move,
// still lands in the moved file, so none is lost.
constexpr std::int64_t kCheckEveryMs = 1000;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

AppendFile::~AppendFile() { Close(); }

void AppendFile::Close() {
  std::lock_guard guard(lock_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string AppendFile::LastError() const {
  std::lock_guard guard(lock_);
  return lastError_;
}

bool AppendFile::Lose(int error, std::uint64_t lines) {
  lost_.fetch_add(lines, std::memory_order_relaxed);
  lastError_ = std::strerror(error);
  return false;
}

bool AppendFile::OpenLocked(const std::string& path) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_ = path;
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (!folder.empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
  }
  // A folder that could not be created shows up here, as a failed open.
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
  if (fd_ < 0) return false;
  struct stat st {};
  if (::fstat(fd_, &st) == 0) {
    device_ = st.st_dev;
    inode_ = st.st_ino;
  }
  checkedAtMs_ = NowMs();
  return true;
}

// Device and inode together identify the file, so a new file under the old name is noticed. A
// missing name fails stat and gives false too, and the reopening then creates the file.
bool AppendFile::StillNamedLocked() const {
  struct stat st {};
  return ::stat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
}

bool AppendFile::Append(const std::string& path, std::string_view line, std::uint64_t lines) {
  std::lock_guard guard(lock_);
  if (fd_ < 0 || path != path_) {
    if (!OpenLocked(path)) return Lose(errno, lines);
  } else if (const std::int64_t now = NowMs(); now - checkedAtMs_ >= kCheckEveryMs) {
    checkedAtMs_ = now;
    if (!StillNamedLocked() && !OpenLocked(path)) return Lose(errno, lines);
  }
  // One write: with O_APPEND the line lands whole at the end, whoever else appends.
  for (;;) {
    const ssize_t written = ::write(fd_, line.data(), line.size());
    if (written == static_cast<ssize_t>(line.size())) return true;
    if (written < 0 && errno == EINTR) continue;
    // A short write is not continued, as another writer's line could land in between. It sets no
    // errno, so ENOSPC stands in as the reason.
    return Lose(written < 0 ? errno : ENOSPC, lines);
  }
}
