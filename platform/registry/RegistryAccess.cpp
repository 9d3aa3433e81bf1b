#include "platform/registry/RegistryAccess.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/registry/Registry.h"

namespace {

namespace fs = std::filesystem;

bool CanMakeFilesIn(const fs::path& folder) { return access(folder.c_str(), W_OK | X_OK) == 0; }

// The folder itself when it exists, else the nearest one above it; a file on the way means no
// folder can ever be made there.
bool FolderWritable(fs::path folder) {
  std::error_code error;
  while (!folder.empty()) {
    const fs::file_status status = fs::status(folder, error);
    if (fs::exists(status)) return fs::is_directory(status) && CanMakeFilesIn(folder);
    if (!folder.has_relative_path()) return false;
    folder = folder.parent_path();
  }
  return CanMakeFilesIn(fs::current_path(error));
}

bool HiveWritable(const HKEY& hive) {
  const fs::path file = RegHiveFile(hive);
  if (!FolderWritable(file.parent_path())) return false;
  std::error_code error;
  return !fs::exists(file, error) || access(file.c_str(), W_OK) == 0;
}

bool Missing(const std::error_code& error) {
  return !error || error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

bool HiveReadable(const HKEY& hive) {
  const fs::path file = RegHiveFile(hive);
  std::error_code error;
  const fs::file_status folder = fs::status(file.parent_path(), error);
  if (!fs::exists(folder)) return Missing(error);
  if (!fs::is_directory(folder) || access(file.parent_path().c_str(), X_OK) != 0) return false;
  const fs::file_status status = fs::status(file, error);
  if (!fs::exists(status)) return Missing(error);
  return fs::is_regular_file(status) && access(file.c_str(), R_OK) == 0;
}

}  // namespace

bool CanReadRegistry() { return HiveReadable(HKEY_LOCAL_MACHINE) && HiveReadable(HKEY_CURRENT_USER); }

std::string RegistryFolder() { return fs::path(RegHiveFile(HKEY_LOCAL_MACHINE)).parent_path().string(); }

bool CanWriteRegistry() { return HiveWritable(HKEY_LOCAL_MACHINE) && HiveWritable(HKEY_CURRENT_USER); }

namespace {

// The name of a user or group, or its number when it has none.
std::string UserName(uid_t uid) {
  std::vector<char> buffer(4096);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  std::vector<char> buffer(4096);
  group entry{};
  group* found = nullptr;
  if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return found->gr_name;
  return std::to_string(gid);
}

// Who the mode lets do what the bits name (read 4, write 2, search 1): root always, the owner,
// the group's members, everyone. "root and members of group quillgate".
std::string WhoMay(const struct stat& status, unsigned bits) {
  const auto has = [&](unsigned shift) { return ((status.st_mode >> shift) & bits) == bits; };
  if (has(0)) return "everyone";
  std::vector<std::string> who{"root"};
  if (status.st_uid != 0 && has(6)) who.push_back("user " + UserName(status.st_uid));
  if (has(3)) who.push_back("members of group " + GroupName(status.st_gid));
  std::string text;
  for (std::size_t i = 0; i < who.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == who.size() ? " and " : ", ") + who[i];
  }
  return text;
}

std::string Denied(const std::string& what, bool write, const struct stat& status, unsigned bits) {
  return "Permission denied: " + what + " may be " + (write ? "written" : "read") + " only by " + WhoMay(status, bits);
}

}  // namespace

std::string RegistryPermissionProblem(const HKEY& hive, bool write) {
  const fs::path file = RegHiveFile(hive);
  const fs::path registryFolder = file.parent_path();
  const std::string named = "the registry folder " + registryFolder.string();
  // The nearest folder on the way that can be looked at: the registry folder, the one it would
  // be made in, or one above it that lets nobody but its own search it.
  fs::path folder = registryFolder;
  struct stat status {};
  bool blocked = false;
  while (stat(folder.c_str(), &status) != 0) {
    if (errno == EACCES) {
      blocked = true;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return "";
    }
    if (!folder.has_relative_path()) return "";
    folder = folder.parent_path();
  }
  if (blocked) {
    if (access(folder.c_str(), X_OK) != 0) return Denied(named + " (in " + folder.string() + ")", write, status, 1u);
    return "Permission denied: " + named + " cannot be reached";
  }
  if (folder != registryFolder) {
    // Not made yet: nothing to read; to write, the folder is made where the nearest one is.
    if (!write || access(folder.c_str(), W_OK | X_OK) == 0) return "";
    return Denied(named + " (to be made in " + folder.string() + ")", write, status, 3u);
  }
  // Files are made in the folder (the hive's journals), and the hive is found there.
  if (access(folder.c_str(), write ? (W_OK | X_OK) : X_OK) != 0) return Denied(named, write, status, write ? 3u : 1u);
  if (stat(file.c_str(), &status) != 0) return "";
  if (access(file.c_str(), write ? W_OK : R_OK) != 0) {
    return Denied(file.filename().string() + " in " + named, write, status, write ? 2u : 4u);
  }
  return "";
}
