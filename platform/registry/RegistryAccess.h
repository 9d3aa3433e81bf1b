// Whether this process may change the registry: the folder of the hives and the hive files.
#pragma once

#include <string>

#include "platform/registry/Registry.h"

// The folder that holds HKLM.db and HKCU.db.
std::string RegistryFolder();

// True when this process can read both hives: the folder of the hives can be searched and each
// hive file there is a file it may read. A folder that does not exist yet holds nothing to read
// and counts as readable.
bool CanReadRegistry();

// True when this process can write both hives: each hive file that exists is writable and its
// folder lets files be made in it (the journal files live beside the hive), or, when the folder
// does not exist yet, the nearest folder above it that exists does.
bool CanWriteRegistry();

// Why the permissions keep this process from reading the hive (or, with `write`, from writing
// it), in one line naming the folder and who may: "Permission denied: the registry folder
// /var/lib/quillgate may be read only by root and members of group quillgate". "" when the
// permissions allow it (what fails then is something else: a key that does not exist, a busy
// hive).
std::string RegistryPermissionProblem(const HKEY& hive, bool write);
