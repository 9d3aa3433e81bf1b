// Removing installed program files as the system's DeleteFile and RemoveDirectory do, and asking
// the package manager who installed them.
#pragma once

#include <string>
#include <vector>

// Deletes the file. Fails (ERROR_SHARING_VIOLATION) while another process runs it or has it
// loaded: Linux would unlink it under the process, and a gateway whose program is gone no
// longer starts again. Other failures set ERROR_ACCESS_DENIED or ERROR_FILE_NOT_FOUND.
bool DeleteFile(const std::string& path);

// Removes the folder when it is empty.
bool RemoveDirectory(const std::string& path);

// True when a process other than this one runs the file or has it mapped (a loaded library).
// Processes this user may not inspect are not seen.
bool FileInUse(const std::string& path);

// The name of the Debian package that installed any of the files (dpkg-query -S, which follows
// DPKG_ADMINDIR), or "" when none did or no package manager answers.
std::string PackageOwningAny(const std::vector<std::string>& paths);
