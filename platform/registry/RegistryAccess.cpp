#include "platform/registry/RegistryAccess.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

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
