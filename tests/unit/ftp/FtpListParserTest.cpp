/*
 * Checks how one line of an FTP directory listing becomes a name, size, directory flag and UTC
 * time, or is refused. Both tests pass a fixed "now" to the parser, because Unix lines often leave
 * out the year and it has to be inferred. Expected times are built with timegm, so the local zone
 * does not affect them.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "platform/ftp/FtpListParser.h"

namespace {

// std::tm counts years from 1900 and months from 0, hence the two subtractions.
std::int64_t Utc(int year, int month, int day, int hour, int minute) {
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  return static_cast<std::int64_t>(timegm(&fields));
}

// One listing line and what the parser must read from it; the time is in seconds since 1970, UTC.
struct ListCase {
  const char* line;
  const char* name;
  std::int64_t size;
  bool directory;
  std::int64_t time;
};

// "Now" for the lines without a year: 18 December 2026, noon UTC.
const std::int64_t kNow = Utc(2026, 12, 18, 12, 0);

TEST(FtpListParser, ReadsUnixAndDosLines) {
  const ListCase cases[] = {
      // Unix "ls -l", as vsftpd and pyftpdlib send it.
      {"-rw-r--r--   1 root     root         1234 Dec 18 10:01 a.txt", "a.txt", 1234, false, Utc(2026, 12, 18, 10, 1)},
      {"drwxr-xr-x   2 ftp      ftp          4096 Jan  3  2024 pub", "pub", 4096, true, Utc(2024, 1, 3, 0, 0)},
      {"-rw-r--r--   1 root     root            2 Dec 18 10:01 my file.txt", "my file.txt", 2, false,
       Utc(2026, 12, 18, 10, 1)},
      {"-rw-r--r--   1 root     root            2 Dec 18 10:01  lead space", " lead space", 2, false,
       Utc(2026, 12, 18, 10, 1)},
      {"lrwxrwxrwx   1 root     root            7 Mar 02 08:30 latest -> v1.2.3", "latest", 7, false,
       Utc(2026, 3, 2, 8, 30)},
      // No group column; a date later than tomorrow belongs to the year before.
      {"-rw-r--r-- 1 owner 20971520 Dec 25 23:59 big.bin", "big.bin", 20971520, false, Utc(2025, 12, 25, 23, 59)},
      {"-rw-r--r--   1 root     root            9 dec 19 11:00 skew.txt\r", "skew.txt", 9, false,
       Utc(2026, 12, 19, 11, 0)},
      // DOS, as IIS sends it.
      {"12-18-26  09:59AM       <DIR>          pub", "pub", 0, true, Utc(2026, 12, 18, 9, 59)},
      {"12-18-26  12:05PM                 1234 read me.txt", "read me.txt", 1234, false, Utc(2026, 12, 18, 12, 5)},
      {"01-02-1999  12:00AM               5 old.txt", "old.txt", 5, false, Utc(1999, 1, 2, 0, 0)},
      {"07-04-98  11:30PM                 77 y2k.txt", "y2k.txt", 77, false, Utc(1998, 7, 4, 23, 30)},
  };
  for (const ListCase& c : cases) {
    // The trace names the listing line in a failure message, as the checks below show only field
    // values.
    SCOPED_TRACE(c.line);
    FtpFileInfo info;
    ASSERT_TRUE(ParseFtpListLine(c.line, kNow, info));
    EXPECT_EQ(info.name, c.name);
    EXPECT_EQ(info.size, c.size);
    EXPECT_EQ(info.directory, c.directory);
    EXPECT_EQ(info.lastWriteTime, c.time);
  }
}

// A server's summary, error text or damaged line must not turn into an entry. Month 13 and hour 13
// with PM are refused rather than carried over.
TEST(FtpListParser, RefusesLinesThatNameNoEntry) {
  const char* lines[] = {
      "",
      "total 12",
      "\r",
      "-rw-r--r--   1 root     root         1234 Dec 18 10:01",    // no name
      "-rw-r--r--   1 root     root         12x4 Dec 18 10:01 a",  // no size before the month
      "12-18-26  09:59AM       <FILE>         pub",
      "13-18-26  09:59AM       5              bad-month",
      "12-18-26  13:59PM       5              bad-hour",
      "550 No such file or directory.",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    FtpFileInfo info;
    EXPECT_FALSE(ParseFtpListLine(line, kNow, info));
  }
}

}  // namespace
