/*
 * Deletes program files unless another process is using them, and looks up the package that
 * installed a set of paths. The in-use test walks /proc and compares device and inode instead of
 * names, so another hard link to the same file counts too. The package lookup runs dpkg-query and
 * reads the owner from its output.
 */
#include "platform/shell/ProgramFiles.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string_view>

#include "platform/shell/Tool.h"
#include "platform/wintypes.h"

namespace {

constexpr LONG kSharingViolation = 32;  // ERROR_SHARING_VIOLATION
constexpr int kPackageQueryTimeoutMs = 10000;

bool IsPid(const char* name) {
  if (!*name) return false;
  for (const char* c = name; *c; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

// Whether one line of /proc/<pid>/maps maps the file with this device and inode.
bool MapsFile(std::string_view line, unsigned major, unsigned minor, unsigned long inode) {
  // address perms offset dev inode path
  unsigned long start = 0, end = 0, offset = 0, lineInode = 0;
  unsigned lineMajor = 0, lineMinor = 0;
  char perms[8] = {};
  const std::string text(line);
  // Device numbers are hexadecimal and the inode decimal. With "08:02 1234" in those columns the
  // line matches device 8:2, inode 1234. The path that may follow is not needed.
  if (std::sscanf(text.c_str(), "%lx-%lx %7s %lx %x:%x %lu", &start, &end, perms, &offset, &lineMajor, &lineMinor,
                  &lineInode) != 7) {
    return false;
  }
  return lineInode == inode && lineMajor == major && lineMinor == minor;
}

}  // namespace

bool FileInUse(const std::string& path) {
  struct stat target {};
  // A path that cannot be examined counts as not in use, so DeleteFile goes on to unlink and
  // reports that failure.
  if (stat(path.c_str(), &target) != 0) return false;
  const unsigned major = ::major(target.st_dev);
  const unsigned minor = ::minor(target.st_dev);
  const std::string self = std::to_string(getpid());

  DIR* proc = opendir("/proc");
  if (!proc) return false;
  bool inUse = false;
  while (!inUse) {
    const dirent* entry = readdir(proc);
    if (!entry) break;
    if (!IsPid(entry->d_name) || self == entry->d_name) continue;
    const std::string base = std::string("/proc/") + entry->d_name;
    struct stat exe {};
    // stat follows the exe link to the program itself. If that fails or differs, the mappings are
    // searched, which also finds loaded libraries.
    if (stat((base + "/exe").c_str(), &exe) == 0 && exe.st_dev == target.st_dev && exe.st_ino == target.st_ino) {
      inUse = true;
      break;
    }
    std::ifstream maps(base + "/maps");
    for (std::string line; std::getline(maps, line);) {
      if (MapsFile(line, major, minor, target.st_ino)) {
        inUse = true;
        break;
      }
    }
  }
  closedir(proc);
  return inUse;
}

bool DeleteFile(const std::string& path) {
  if (FileInUse(path)) {
    SetLastError(kSharingViolation);
    return false;
  }
  if (unlink(path.c_str()) == 0) return true;
  // Anything but a missing file becomes access denied, for instance a path that names a directory.
  SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
  return false;
}

bool RemoveDirectory(const std::string& path) { return rmdir(path.c_str()) == 0; }

std::string PackageOwningAny(const std::vector<std::string>& paths) {
  if (paths.empty() || !ToolInstalled("dpkg-query")) return {};
  // The "--" keeps a path starting with a dash from being read as an option.
  std::vector<std::string> argv{"dpkg-query", "--search", "--"};
  argv.insert(argv.end(), paths.begin(), paths.end());
  std::string output;
  RunTool(argv, &output, kPackageQueryTimeoutMs);  // exits 1 when some path belongs to none
  // Lines "package[, package...]: /path"; diversions start with "diversion by".
  std::string_view rest = output;
  while (!rest.empty()) {
    const size_t cut = rest.find('\n');
    const std::string_view line = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (line.starts_with("diversion ")) continue;
    // The separator is a colon with a space, which an architecture qualifier lacks. "libc6:amd64,
    // libc6:i386: /lib/x" is cut to the package list, then at the comma to "libc6:amd64", then to
    // "libc6". The first line that yields a name decides the result.
    const size_t colon = line.find(": ");
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view package = line.substr(0, colon);
    package = package.substr(0, package.find(','));
    package = package.substr(0, package.find(':'));  // an architecture qualifier
    if (!package.empty()) return std::string(package);
  }
  return {};
}
