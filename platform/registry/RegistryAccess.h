// Whether this process may change the registry: the folder of the hives and the hive files.
#pragma once

#include <string>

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
