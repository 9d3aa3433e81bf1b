// Enumerates the entries of the FTP server's current directory that match a name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ftp/FtpConnection.h"

class FtpFileFind {
 public:
  explicit FtpFileFind(FtpConnection& connection) : connection_(connection) {}

  // Lists `name` (a file, or the contents of a directory; empty for the whole current directory).
  // True when at least one entry was found. The "." and ".." entries some servers list are left
  // out. Each entry's URL is "ftp://" + server + current directory + "/" + name.
  bool FindFile(std::string_view name);
  // Moves to the next entry: true when there is one.
  bool FindNextFile();

  const std::string& GetFileName() const { return Current().name; }
  const std::string& GetFileURL() const { return Current().url; }
  std::int64_t GetLength() const { return Current().size; }
  std::int64_t GetLastWriteTime() const { return Current().lastWriteTime; }
  bool IsDirectory() const { return Current().directory; }

 private:
  const FtpFileInfo& Current() const { return entries_.at(next_ - 1); }

  FtpConnection& connection_;
  std::vector<FtpFileInfo> entries_;
  std::size_t next_ = 0;
};
