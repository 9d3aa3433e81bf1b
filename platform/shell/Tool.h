// Running a helper program of the system (dpkg-query, the menu refresh) and reading what it prints.
#pragma once

#include <string>
#include <vector>

// Runs `argv[0]`, looked up on PATH, with standard input and error on /dev/null. Waits at most
// `timeoutMs` for it to end; a program still running then is left to finish on its own. The exit
// status, or -1 when it could not be started or did not end in time. `output` (may be null)
// receives up to `maxOutput` bytes of its standard output.
int RunTool(const std::vector<std::string>& argv, std::string* output, int timeoutMs, std::size_t maxOutput = 1 << 20);

// True when `name` is an executable file in one of PATH's folders.
bool ToolInstalled(const std::string& name);
