// The registry's names and files: case folding and joining of key paths, where the hive files
// live, and the modes of what the registry makes.
#pragma once

#include <string>
#include <string_view>

#include "platform/registry/Registry.h"

namespace registry {

// ASCII letters made lower case: how key and value names are compared.
std::string Fold(std::string_view text);
void AppendFolded(std::string& out, std::string_view text);
// Appends the components of `path` folded, each after a '\\' unless `out` is empty; empty
// components are dropped, as JoinPath drops them.
void AppendFoldedPath(std::string& out, std::string_view path);
// `base` joined with the components of `sub`; empty components (doubled, leading or trailing
// backslashes) are dropped.
std::string JoinPath(std::string_view base, const char* sub);
std::string ParentOf(std::string_view path);
std::string LastComponent(std::string_view path);
std::string EnvOr(const char* name, std::string_view fallback);

// The file of an SQLite hive (HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER) by the folder rule.
std::string HiveFile(RegHive hive);
// Makes the missing folders on the way to `file`, private to the user (0700): a registry that is
// to be shared is a folder the installer made.
bool MakeFolders(const std::string& file);
// Creates `file` when missing with the registry's mode for its folder (umask aside); an existing
// file keeps its mode. False when it cannot be made.
bool CreateRegistryFile(const std::string& file);
bool PathExists(const std::string& file);

// 0 for HKEY_LOCAL_MACHINE, 1 for HKEY_CURRENT_USER: the index of per-hive arrays.
constexpr std::size_t SlotOf(RegHive hive) { return hive == RegHive::LocalMachine ? 0 : 1; }

}  // namespace registry
