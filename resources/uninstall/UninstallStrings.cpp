// The uninstaller's string table.
#include "resources/uninstall/UninstallStrings.h"

#include "resources/StringIds.h"

namespace {

constexpr ResourceStringEntry kUninstallStrings[] = {
    {UninstallString::kConfirm, "Are you sure you wish to uninstall Quillgate and all its components?"},
    {UninstallString::kRegistryKeyName, "Velomar"},
    {UninstallString::kRemoved, "Quillgate has been removed from your computer!"},
    {UninstallString::kNotAllRemoved,
     "Some components were not uninstalled. Correct any problems and re-run the uninstall program!"},
    // The installed files belong to a Debian package: the package manager removes them.
    {UninstallString::kInstalledAsPackage,
     "Quillgate was installed as the Debian package %1. Remove it with the package manager:\n\n"
     "    sudo apt remove %1\n\nNothing has been changed."},
    // A file counts as in use while a process runs it; here that is the gateway or the settings
    // program, not the mail programs of the system the text was first written for.
    {UninstallString::kCannotRemoveFile,
     "The file %1 cannot be removed. Check to ensure that no users are running the Quillgate gateway "
     "(systemctl stop quillgate), the settings program or any other Quillgate program and then retry. "
     "Otherwise press Abort and run the uninstall program later."},
};

}  // namespace

std::span<const ResourceStringEntry> UninstallStringTable() { return kUninstallStrings; }
