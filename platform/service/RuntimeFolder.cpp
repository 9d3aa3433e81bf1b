/*
 * Picks the folder for published state and writes, replaces and removes files in it. RuntimeFolder
 * collects the environment and disk facts, while ChooseRuntimeFolder decides from those inputs
 * alone, so the rule can be exercised without touching either. The process helpers at the end let
 * a reader match a published id against /proc.
 */
#include "platform/service/RuntimeFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "packaging/InstallPaths.h"
#include "platform/registry/Registry.h"

namespace {

std::string_view Env(const char* name) {
  // An unset variable and an empty one look the same to the caller, so both fall through to the
  // next rule.
  const char* value = std::getenv(name);
  return value != nullptr ? std::string_view(value) : std::string_view();
}

bool IsFolder(std::string_view path) {
  struct stat st {};
  return stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ParentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string ChooseRuntimeFolder(const RuntimeFolderInputs& in) {
  if (!in.named.empty()) return std::string(in.named);
  // "/run/a:/run/b" gives "/run/a"; without a colon, find returns npos and substr keeps the whole
  // text.
  if (!in.systemd.empty()) return std::string(in.systemd.substr(0, in.systemd.find(':')));
  if (!in.registryNamed.empty()) return std::string(in.registryNamed);
  if (in.installedRegistry) return std::string(kInstalledRuntimeFolder);
  if (!in.sessionRuntime.empty()) return std::string(in.sessionRuntime) + "/quillgate";
  return std::string(in.userRegistry);
}

std::string RuntimeFolder(bool service) {
  RuntimeFolderInputs in;
  in.named = Env("QUILLGATE_RUNTIME");
  if (service) in.systemd = Env("RUNTIME_DIRECTORY");
  in.registryNamed = Env("QUILLGATE_REGISTRY");
  in.installedRegistry = IsFolder(kInstalledRegistryFolder);
  in.sessionRuntime = Env("XDG_RUNTIME_DIR");
  // Kept in a local because the inputs hold only views; a temporary string would be gone before
  // the choice is made. The empty name and false skip the first two registry rules, leaving the
  // user's own folder.
  const std::string userRegistry = RegChooseFolder("", false, Env("XDG_CONFIG_HOME"), Env("HOME"));
  in.userRegistry = userRegistry;
  return ChooseRuntimeFolder(in);
}

bool ReplaceFileAtomically(const std::string& path, std::string_view text) {
  const std::string folder = ParentOf(path);
  if (!IsFolder(folder) && IsFolder(ParentOf(folder))) mkdir(folder.c_str(), 0755);
  // In the same folder as the target, so the rename stays within one file system and is atomic.
  const std::string temporary = path + ".new";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  fchmod(fd, 0644);  // whatever the umask
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    // An interrupted write is tried again, and a short one goes on from `written`.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // close() comes first in the condition so that the descriptor is released even when the text was
  // cut short.
  const bool complete = close(fd) == 0 && written == text.size();
  if (!complete || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool RemoveRuntimeFile(const std::string& path) { return unlink(path.c_str()) == 0 || errno == ENOENT; }

long GetCurrentProcessId() { return static_cast<long>(getpid()); }

bool ProcessRuns(long pid) {
  // Only the number is checked: a later process that was given the same id also counts as running.
  if (pid <= 0) return false;
  struct stat st {};
  return stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}
