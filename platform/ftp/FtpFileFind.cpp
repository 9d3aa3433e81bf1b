/*
 * Lists once and then steps through the stored entries: FindNextFile must return true before a
 * getter is used, because the getters read entry next_ - 1.
 */
#include "platform/ftp/FtpFileFind.h"

bool FtpFileFind::FindFile(std::string_view name) {
  entries_.clear();
  next_ = 0;
  std::vector<FtpFileInfo> listed;
  if (!connection_.List(name, listed)) return false;
  std::string root;
  if (!connection_.GetCurrentDirectory(root)) root.clear();
  // "/pub" becomes "/pub/", while "/" stays as it is.
  if (root.empty() || root.back() != '/') root += '/';
  for (FtpFileInfo& entry : listed) {
    if (entry.name == "." || entry.name == "..") continue;
    entry.url = "ftp://" + connection_.GetServerName() + root + entry.name;
    entries_.push_back(std::move(entry));
  }
  return !entries_.empty();
}

bool FtpFileFind::FindNextFile() {
  if (next_ >= entries_.size()) return false;
  ++next_;
  return true;
}
