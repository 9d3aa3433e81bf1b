// A log file that lines are appended to, each with one write, from any thread. It follows the
// file's name: when the file has been moved or removed (logrotate), the next line goes to a new
// file of that name. A line that cannot be written (a full disk) is counted and dropped, never
// waited for.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Appends the line (which holds its own line end) to the file at `path`, opening it (and its
  // folder) when needed, and again when the path names another file than the one open, or a
  // different path is given. False when the line was lost. The text may hold several whole
  // lines (`lines` of them): they go in the same one write, and count as lost together.
  bool Append(const std::string& path, std::string_view line, std::uint64_t lines = 1);
  // Lines that could not be written since the start.
  std::uint64_t LostLines() const { return lost_.load(std::memory_order_relaxed); }
  // The reason of the last loss ("No space left on device"), empty when none.
  std::string LastError() const;
  // Closes the file; the next line opens it again.
  void Close();

 private:
  bool OpenLocked(const std::string& path);
  bool StillNamedLocked() const;
  bool Lose(int error, std::uint64_t lines);

  mutable std::mutex lock_;
  int fd_ = -1;
  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::int64_t checkedAtMs_ = 0;  // when the path was last compared with the open file
  std::string lastError_;
  std::atomic<std::uint64_t> lost_{0};
};
