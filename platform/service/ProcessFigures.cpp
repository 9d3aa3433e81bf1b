/*
 * Gathers this process's own figures from /proc, sysconf and getrlimit. ReadProcessFigures parses
 * /proc/self/stat first and converts its clock ticks and pages into seconds and bytes, then adds
 * the boot time, the descriptor count and the limit. An early return leaves `read` false, so
 * callers must check it before using a number.
 */
#include "platform/service/ProcessFigures.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string ReadWhole(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  // Reads to the end of the stream and does not rely on a file size, which /proc reports as 0. A
  // file that cannot be opened gives "".
  text << in.rdbuf();
  return text.str();
}

// The boot time from /proc/stat's "btime" line, seconds since 1970; 0 when it is not there.
long long BootTime() {
  std::istringstream lines(ReadWhole("/proc/stat"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("btime ", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

std::int64_t OpenDescriptors() {
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return 0;
  std::int64_t count = 0;
  while (const dirent* entry = readdir(folder)) {
    // Skips "." and "..", which are not descriptors.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(folder);
  return count - 1;  // the folder's own descriptor
}

}  // namespace

ProcessFigures ReadProcessFigures() {
  ProcessFigures figures;
  // /proc/self/stat: the command's name is in parentheses and may hold spaces; the fields after
  // its closing one are numbered from 3 (state) on.
  const std::string stat = ReadWhole("/proc/self/stat");
  // The last parenthesis, since the name may hold one itself: in "7 (a) b) S 1" the fields start
  // at "S".
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return figures;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  unsigned long long utime = 0, stime = 0, start = 0;
  long long rssPages = 0;
  for (int number = 3; fields >> field; ++number) {
    if (number == 14) utime = std::stoull(field);
    if (number == 15) stime = std::stoull(field);
    if (number == 22) start = std::stoull(field);
    if (number == 24) {
      rssPages = std::stoll(field);
      break;
    }
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);
  if (ticks <= 0 || page <= 0) return figures;
  // With 100 ticks a second, 250 user and 50 system ticks make 3.0 seconds.
  figures.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(ticks);
  figures.residentBytes = rssPages * page;
  // The start field counts ticks since boot, so the boot time is added to get seconds since 1970.
  figures.startTimeSeconds = static_cast<double>(BootTime()) + static_cast<double>(start) / static_cast<double>(ticks);
  figures.openFds = OpenDescriptors();
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // -1 stands for no limit.
    figures.maxFds = limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<std::int64_t>(limit.rlim_cur);
  }
  figures.read = true;
  return figures;
}
