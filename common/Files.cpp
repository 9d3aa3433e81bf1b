/*
 * Reads whole files as text, with a plain reader for any path and a guarded one for pages that go
 * to browsers. The guarded reader matches the path against a list of folders by text alone, then
 * opens it relative to the matching folder so that the kernel or a realpath check confirms the
 * place. Type, link count, identity and size are then tested on the open descriptor, before a byte
 * is read. PageFolders builds a folder list of the kind it takes, and the registry hive's location
 * supplies both the pages folder and the files that are withheld.
 */
#include "common/Files.h"

#include "platform/Descriptor.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "packaging/InstallPaths.h"
#include "platform/registry/Registry.h"

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The block size shapes the result, not only the speed: a NUL at byte 100 drops bytes 100 to 511,
// and the text goes on with byte 512.
constexpr std::size_t kBlock = 512;

// Appends `got` bytes read as one block: each block counts as a C string, ending at its first NUL.
void AppendBlock(std::string& text, const char* block, std::size_t got) { text.append(block, strnlen(block, got)); }

// Opens `relative` beneath the open folder: no "..", absolute or /proc link may lead out of it.
// O_NONBLOCK, so a FIFO's open never waits for a writer.
int OpenBeneath(int folder, const std::string& relative) {
  // Must start zeroed: openat2 refuses a mode when the flags create no file.
  open_how how{};
  how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how);
  // Only ENOSYS leads to the fallback. Any other failure keeps its errno, from which ReadPageFile
  // tells a missing file from a refused one.
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  // A kernel older than openat2: the resolved path must still lie beneath the folder.
  char resolved[PATH_MAX];
  char base[PATH_MAX];
  const std::string folderPath = "/proc/self/fd/" + std::to_string(folder);
  if (realpath(folderPath.c_str(), base) == nullptr) return -1;
  const std::string full = std::string(base) + "/" + relative;
  if (realpath(full.c_str(), resolved) == nullptr) return -1;
  const std::size_t length = std::strlen(base);
  // The slash test keeps out a sibling that shares the prefix: with base "/srv/pages", the path
  // "/srv/pages2/a" matches all ten characters but has '2' next.
  if (std::strncmp(resolved, base, length) != 0 || resolved[length] != '/') {
    // The code openat2 gives for a path that leaves the folder, so the caller sees the same reason
    // on either route.
    errno = EXDEV;
    return -1;
  }
  // realpath left no link in the path, so O_NOFOLLOW makes the open fail if the last component has
  // become one since.
  return open(resolved, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
}

std::string RegistryFolderOf() {
  const std::string hive = RegHiveFile(HKEY_LOCAL_MACHINE);
  const std::size_t slash = hive.rfind('/');
  return slash == std::string::npos ? std::string(".") : hive.substr(0, slash);
}

bool EndsWith(std::string_view text, std::string_view end) { return text.ends_with(end); }

// The gateway's own files, which no browser may read wherever they lie: the machine key, the
// hives with their journals and backups (by name), and any file of the registry folder (by
// identity, whatever it is called).
bool IsGatewayOwnFile(const std::filesystem::path& path, const struct stat& status) {
  const std::string name = path.filename().string();
  if (name == "machine.key" || EndsWith(name, ".key") || EndsWith(name, ".db") || EndsWith(name, ".db-wal") ||
      EndsWith(name, ".db-shm") || EndsWith(name, ".db-journal") || EndsWith(name, ".bak")) {
    return true;
  }
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(RegistryFolderOf(), error)) {
    struct stat other {};
    // Both numbers must match, as an inode number is unique only within one file system.
    if (stat(entry.path().c_str(), &other) == 0 && other.st_dev == status.st_dev && other.st_ino == status.st_ino)
      return true;
  }
  return false;
}

}  // namespace

bool ReadTextFile(const std::string& path, std::string& text) {
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return false;
  text.clear();
  char buffer[kBlock];
  while (true) {
    const std::size_t got = std::fread(buffer, 1, kBlock, file.get());
    // Tested before the length, because a read error also gives a short count and would pass for
    // the end of the file.
    if (std::ferror(file.get())) return false;
    AppendBlock(text, buffer, got);
    if (got < kBlock) return true;
  }
}

// The first folder that contains the path and can be opened decides: a failure after that ends the
// search, and later folders are not tried.
PageRead ReadPageFile(std::string_view path, const std::vector<std::string>& folders, std::string& text,
                      std::string& reason) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path wanted = fs::absolute(fs::path(path), error).lexically_normal();
  if (path.empty() || error) {
    reason = "no file is named";
    return PageRead::kRefused;
  }
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    fs::path base = fs::absolute(fs::path(folder), error).lexically_normal();
    if (error) continue;
    if (!base.has_filename()) base = base.parent_path();  // "/opt/quillgate/" names the same folder
    const fs::path relative = wanted.lexically_relative(base);
    // For "/opt/a/x.htm", base "/opt/a" gives "x.htm" and goes on, while base "/opt/b" gives
    // "../a/x.htm" and is skipped. A result of "." is the folder itself, not a file in it.
    if (relative.empty() || *relative.begin() == ".." || relative == ".") continue;
    const Descriptor folderFd(open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folderFd.get() < 0) continue;
    const Descriptor fd(OpenBeneath(folderFd.get(), relative.string()));
    if (fd.get() < 0) {
      // Nothing that can change errno may come between OpenBeneath and this test.
      if (errno == ENOENT) return PageRead::kMissing;
      reason = errno == EXDEV ? "it leads out of " + base.string() : std::strerror(errno);
      return PageRead::kRefused;
    }
    struct stat status {};
    if (fstat(fd.get(), &status) != 0) {
      reason = std::strerror(errno);
      return PageRead::kRefused;
    }
    // The non-blocking open succeeds on a FIFO, so the type has to be settled before the first
    // read.
    if (!S_ISREG(status.st_mode)) {
      reason = "not a regular file";
      return PageRead::kRefused;
    }
    if (status.st_nlink > 1) {
      reason = "it has more than one hard link";
      return PageRead::kRefused;
    }
    std::error_code linkError;
    // The path the kernel holds for the open file. A link "a.htm" to "x.db" passes the name test
    // as `wanted` and is caught as `opened`.
    const fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(fd.get()), linkError);
    if (IsGatewayOwnFile(wanted, status) || (!linkError && IsGatewayOwnFile(opened, status))) {
      reason = "it is one of the gateway's own files";
      return PageRead::kRefused;
    }
    if (static_cast<std::uintmax_t>(status.st_size) > kMaxPageBytes) {
      reason = "larger than 1 MiB";
      return PageRead::kRefused;
    }
    // The size is checked again while reading: the file may grow after fstat.
    std::string read;
    char buffer[kBlock];
    std::size_t total = 0;
    for (;;) {
      const ssize_t got = ::read(fd.get(), buffer, kBlock);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        reason = std::strerror(errno);
        return PageRead::kRefused;
      }
      total += static_cast<std::size_t>(got);
      // Exactly 1048576 bytes still pass; one more is refused.
      if (total > kMaxPageBytes) {
        reason = "larger than 1 MiB";
        return PageRead::kRefused;
      }
      AppendBlock(read, buffer, static_cast<std::size_t>(got));
      // read may return less than a block before the end, so only 0 ends the loop, unlike the
      // short count in ReadTextFile.
      if (got == 0) break;
    }
    text = std::move(read);
    return PageRead::kRead;
  }
  std::string named;
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    named += (named.empty() ? "" : ", ") + folder;
  }
  reason = "not in a folder pages are served from (" + named + ")";
  return PageRead::kRefused;
}

std::string PagesFolder() { return RegistryFolderOf() + "/pages"; }

std::vector<std::string> PageFolders() {
  namespace fs = std::filesystem;
  std::vector<std::string> folders{std::string(kInstallDirectory)};
  std::error_code programError;
  std::error_code treeError;
  const fs::path program = fs::canonical("/proc/self/exe", programError);
  // Links are resolved on both sides so that real places are compared. If either path cannot be
  // resolved, the build tree is left out.
  const fs::path tree = fs::canonical(fs::path(kBuildTree), treeError);
  if (!programError && !treeError) {
    const fs::path relative = program.lexically_relative(tree);
    if (!relative.empty() && *relative.begin() != "..") folders.push_back(tree.string());
  }
  folders.push_back(PagesFolder());
  return folders;
}

bool FileExists(const std::string& path) {
  struct stat status {};
  // stat follows links: a link whose target is gone counts as absent, and a folder counts as
  // existing.
  return stat(path.c_str(), &status) == 0;
}

void SplitPath(std::string_view path, std::string& directory, std::string& name) {
  const std::size_t slash = path.rfind('/');
  const std::size_t backslash = path.rfind('\\');
  std::size_t cut = std::string_view::npos;
  if (slash != std::string_view::npos) cut = slash;
  // In "a/b\c" the backslash at 3 lies beyond the slash at 1, which gives "a/b" and "c".
  if (backslash != std::string_view::npos && (cut == std::string_view::npos || backslash > cut)) cut = backslash;
  if (cut == std::string_view::npos) {
    name = std::string(path);
    return;
  }
  directory = std::string(path.substr(0, cut));
  name = std::string(path.substr(cut + 1));
}
