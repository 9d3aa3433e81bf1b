/*
 * Turns key paths into the spellings the registry compares and stores, and decides where the hive
 * files live and with what modes they are made. The folding helpers build on one appender, so
 * callers can gather a whole lookup key in one buffer. For files, RegHiveFile admits only the two
 * SQLite hives and hands them to HiveFile, which gathers the environment and lets RegChooseFolder
 * pick the folder. Nothing is cached here: the environment and the disk are consulted anew on each
 * call.
 */
#include "platform/registry/RegistryPaths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "packaging/InstallPaths.h"

namespace registry {

namespace {

// Without a branch per character: names are folded on every read.
char FoldChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  // For bytes below 'A' the difference is negative and becomes a huge unsigned number, so one
  // comparison checks both ends of the range. 'Q' is 81: 81 - 65 = 16 is under 26, so 32 is added,
  // giving 'q' (113). Bytes from 128 up stay as they are, which leaves UTF-8 sequences whole.
  return static_cast<char>(u + ((static_cast<unsigned>(u - 'A') < 26u) << 5));
}

}  // namespace

std::string Fold(std::string_view text) {
  std::string folded;
  AppendFolded(folded, text);
  return folded;
}

void AppendFolded(std::string& out, std::string_view text) {
  // An offset, not a pointer, because append may move the buffer; what `out` held before is not
  // folded again.
  const std::size_t at = out.size();
  out.append(text);
  for (char* c = out.data() + at; c != out.data() + out.size(); ++c) *c = FoldChar(*c);
}

void AppendFoldedPath(std::string& out, std::string_view path) {
  // A path without empty components (the settings' own) goes on whole.
  if (!path.empty() && path.front() != '\\' && path.back() != '\\' && path.find("\\\\") == std::string_view::npos) {
    if (!out.empty()) out += '\\';
    AppendFolded(out, path);
    return;
  }
  while (!path.empty()) {
    const size_t cut = path.find('\\');
    const std::string_view part = path.substr(0, cut);
    if (!part.empty()) {
      if (!out.empty()) out += '\\';
      AppendFolded(out, part);
    }
    if (cut == std::string_view::npos) break;
    path.remove_prefix(cut + 1);
  }
}

std::string JoinPath(std::string_view base, const char* sub) {
  std::string path(base);
  // A null `sub` counts as empty and gives `base` back unchanged. Letter case is kept here, unlike
  // in AppendFoldedPath.
  std::string_view rest = sub ? std::string_view(sub) : std::string_view();
  while (!rest.empty()) {
    const size_t cut = rest.find('\\');
    const std::string_view part = rest.substr(0, cut);
    if (!part.empty()) {
      if (!path.empty()) path += '\\';
      path += part;
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return path;
}

std::string ParentOf(std::string_view path) {
  const size_t cut = path.rfind('\\');
  return cut == std::string_view::npos ? std::string() : std::string(path.substr(0, cut));
}

std::string LastComponent(std::string_view path) {
  const size_t cut = path.rfind('\\');
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string EnvOr(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : std::string(fallback);
}

std::string HiveFile(RegHive hive) {
  struct stat st {};
  const bool installed = stat(std::string(kInstalledRegistryFolder).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  const char* named = std::getenv("QUILLGATE_REGISTRY");
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  const std::string folder = RegChooseFolder(named ? named : "", installed, config ? config : "", home ? home : "");
  return folder + (hive == RegHive::LocalMachine ? "/HKLM.db" : "/HKCU.db");
}

bool MakeFolders(const std::string& file) {
  const size_t slash = file.rfind('/');
  if (slash == std::string::npos || slash == 0) return true;
  const std::string folder = file.substr(0, slash);
  // Starts at 1 so that a leading slash does not give an empty part. For "/a/b/HKLM.db" the folder
  // is "/a/b": "/a" is made at 2, "/a/b" at 4.
  for (size_t at = 1; at <= folder.size(); ++at) {
    if (at == folder.size() || folder[at] == '/') {
      const std::string part = folder.substr(0, at);
      if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

bool CreateRegistryFile(const std::string& file) {
  const size_t slash = file.rfind('/');
  const mode_t mode = RegFileModeIn(slash == std::string::npos ? "." : file.substr(0, slash));
  const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  // O_EXCL lets just one of several racing processes create the file; the others get EEXIST, which
  // counts as success and leaves the mode alone.
  if (fd < 0) return errno == EEXIST;
  // open() applies the umask, so 022 would cut 0660 to 0640; this sets the full mode.
  const bool made = fchmod(fd, mode) == 0;
  close(fd);
  return made;
}

bool PathExists(const std::string& file) {
  struct stat st {};
  return stat(file.c_str(), &st) == 0;
}

}  // namespace registry

std::string RegChooseFolder(std::string_view named, bool installedExists, std::string_view configHome,
                            std::string_view home) {
  if (!named.empty()) return std::string(named);
  if (installedExists) return std::string(kInstalledRegistryFolder);
  const std::string base = !configHome.empty() ? std::string(configHome) : std::string(home) + "/.config";
  return base + "/quillgate";
}

unsigned RegFileModeIn(const std::string& folder) {
  struct stat st {};
  // A set-group-ID folder passes its group on to new files, so the group gets read and write
  // there. A folder that cannot be looked at gives the private mode.
  return stat(folder.c_str(), &st) == 0 && (st.st_mode & S_ISGID) ? 0660 : 0600;
}

std::string RegHiveFile(const HKEY& key) {
  if (key.hive == RegHive::LocalMachine || key.hive == RegHive::CurrentUser) return registry::HiveFile(key.hive);
  return {};
}
