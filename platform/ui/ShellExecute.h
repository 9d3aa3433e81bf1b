// Starting another program the way the shell's "open" does: detached, in its own session, with a
// working directory of its own; the gateway never waits for it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ui/Window.h"

inline constexpr int SW_SHOW = 5;

// Starts `file` with no arguments in `directory`. The result is greater than 32 on success and
// an error code (2: file not found, ...) otherwise, as the shell reports. operation and
// parameters must be null or empty (the default verb, no arguments). A `file` that is a URL
// ("http://...") opens in the desktop's browser (xdg-open).
std::intptr_t ShellExecute(Window* owner, const char* operation, const char* file, const char* parameters,
                           const char* directory, int showCommand);

// The folder of the running program ("" when it cannot be told).
std::string RunningProgramFolder();
