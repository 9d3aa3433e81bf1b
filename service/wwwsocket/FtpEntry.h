// One entry of an FTP directory as the gateway's find reports it.
#pragma once

#include <cstdint>
#include <string>

#include "common/Time.h"

struct FtpEntry {
  std::string name;
  std::string url;  // the entry's full ftp: URL
  Time lastWriteTime;
  std::int64_t size = 0;
  int directory = 0;  // 1 for a directory
};
