/*
 * Fills the record in layers: fixed NT 3.0 values, then the running kernel's release where it
 * parses, then the environment overrides, which come last so that they win.
 */
#include "platform/service/Version.h"

#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A non-negative decimal from the environment, or -1.
long EnvironmentNumber(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || text[0] == '\0') return -1;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return (*end == '\0' && value >= 0) ? value : -1;
}

}  // namespace

BOOL GetVersionEx(OSVERSIONINFO* info) {
  if (info == nullptr || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFO)) {
    SetLastError(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    return 0;
  }
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  info->dwMajorVersion = 3;
  info->dwMinorVersion = 0;
  info->dwBuildNumber = 0;
  info->szCSDVersion[0] = '\0';
  utsname name{};
  if (uname(&name) == 0) {
    unsigned major = 0, minor = 0, patch = 0;
    // One parsed number is enough and the rest stay 0: "6.1-rc2" gives 6, 1, 0. A major below 3
    // keeps the 3.0.0 set above, while the release text is still copied.
    if (std::sscanf(name.release, "%u.%u.%u", &major, &minor, &patch) >= 1 && major >= 3) {
      info->dwMajorVersion = major;
      info->dwMinorVersion = minor;
      info->dwBuildNumber = patch;
    }
    std::snprintf(info->szCSDVersion, sizeof info->szCSDVersion, "%s", name.release);
  }
  const long platform = EnvironmentNumber("QUILLGATE_PLATFORM_ID");
  if (platform >= 0) {
    info->dwPlatformId = static_cast<DWORD>(platform);
    if (platform == static_cast<long>(VER_PLATFORM_WIN32_WINDOWS)) {
      info->dwMajorVersion = 4;
      info->dwMinorVersion = 10;
    }
  }
  // Read after the platform id so that it can replace the major 4 set for platform 1; the minor
  // stays 10 then.
  const long major = EnvironmentNumber("QUILLGATE_PLATFORM_MAJOR");
  if (major >= 0) info->dwMajorVersion = static_cast<DWORD>(major);
  return 1;
}
