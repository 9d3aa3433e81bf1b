// The platform version query. Linux reports the NT family with the kernel's version numbers.
// Tests hand the mode decision another platform through the environment:
//   QUILLGATE_PLATFORM_ID=<n>     dwPlatformId (0 Win32s, 1 Windows 95/98, 2 NT); 1 also reports
//                                 version 4.10 unless QUILLGATE_PLATFORM_MAJOR says otherwise
//   QUILLGATE_PLATFORM_MAJOR=<n>  dwMajorVersion
#pragma once

#include "platform/wintypes.h"

inline constexpr DWORD VER_PLATFORM_WIN32s = 0;
inline constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

struct OSVERSIONINFO {
  DWORD dwOSVersionInfoSize = sizeof(OSVERSIONINFO);
  DWORD dwMajorVersion = 0;
  DWORD dwMinorVersion = 0;
  DWORD dwBuildNumber = 0;
  DWORD dwPlatformId = 0;
  char szCSDVersion[128] = {};
};

// FALSE with ERROR_INVALID_PARAMETER for a null record or a wrong size.
BOOL GetVersionEx(OSVERSIONINFO* info);
