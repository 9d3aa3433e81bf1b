// Reading one line of an FTP server's LIST answer, in the Unix "ls -l" form or the DOS form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct FtpFileInfo {
  std::string name;
  std::string url;                 // filled in by the find, not by the parser
  std::int64_t lastWriteTime = 0;  // seconds since 1970-01-01 00:00:00 UTC
  std::int64_t size = 0;
  bool directory = false;
};

// Fills `info` (all but the URL) from one LIST line without its line end. False for lines that
// name no entry ("total 12", blank lines, text of another form). Listing times are taken as UTC,
// which is what Unix servers send; a Unix date without a year is placed in the twelve months up
// to `now` (plus a day of clock skew).
bool ParseFtpListLine(std::string_view line, std::int64_t now, FtpFileInfo& info);
