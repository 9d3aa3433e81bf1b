// The Remote Access interface a provider library exports with C linkage (ANSI forms), and the
// run-time loading of that library. The structure sizes are those of the 32-bit ANSI structures.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/wintypes.h"

// A connection handle is a 32-bit number (0 = none), so the structures keep their 32-bit sizes.
using HRASCONN = DWORD;
using RASCONNSTATE = DWORD;
// A parent window for the phone-book dialogs; the providers take it as an opaque pointer.
using HWND = void*;

inline constexpr std::size_t RAS_MaxEntryName = 256;
inline constexpr std::size_t RAS_MaxDeviceType = 16;
inline constexpr std::size_t RAS_MaxDeviceName = 128;
inline constexpr std::size_t RAS_MaxPhoneNumber = 128;
inline constexpr std::size_t RAS_MaxCallbackNumber = 128;
inline constexpr std::size_t UNLEN = 256;
inline constexpr std::size_t PWLEN = 256;
inline constexpr std::size_t DNLEN = 15;

// Connection states reported by RasGetConnectStatusA.
inline constexpr RASCONNSTATE RASCS_OpenPort = 0;
inline constexpr RASCONNSTATE RASCS_Connected = 0x2000;
inline constexpr RASCONNSTATE RASCS_Disconnected = 0x2001;

// RAS result codes (0 is success).
inline constexpr DWORD ERROR_INVALID_PORT_HANDLE = 601;
inline constexpr DWORD ERROR_PORT_ALREADY_OPEN = 602;
inline constexpr DWORD ERROR_BUFFER_TOO_SMALL = 603;
inline constexpr DWORD ERROR_WRONG_INFO_SPECIFIED = 604;
inline constexpr DWORD ERROR_INVALID_SIZE = 632;
inline constexpr DWORD ERROR_CANNOT_OPEN_PHONEBOOK = 621;
inline constexpr DWORD ERROR_CANNOT_FIND_PHONEBOOK_ENTRY = 623;
inline constexpr DWORD ERROR_NO_CONNECTION = 668;
inline constexpr DWORD ERROR_NO_ANSWER = 678;
inline constexpr DWORD ERROR_AUTHENTICATION_FAILURE = 691;
inline constexpr DWORD ERROR_RASMAN_CANNOT_INITIALIZE = 711;
inline constexpr DWORD ERROR_CANNOT_LOAD_PHONEBOOK = 712;

// One active connection, as RasEnumConnectionsA lists them (412 bytes).
struct RASCONNA {
  DWORD dwSize;
  HRASCONN hrasconn;
  char szEntryName[RAS_MaxEntryName + 1];
  char szDeviceType[RAS_MaxDeviceType + 1];
  char szDeviceName[RAS_MaxDeviceName + 1];
};

// The state of one connection (160 bytes).
struct RASCONNSTATUSA {
  DWORD dwSize;
  RASCONNSTATE rasconnstate;
  DWORD dwError;
  char szDeviceType[RAS_MaxDeviceType + 1];
  char szDeviceName[RAS_MaxDeviceName + 1];
};

// What a dial uses: the entry and the credentials (1052 bytes).
struct RASDIALPARAMSA {
  DWORD dwSize;
  char szEntryName[RAS_MaxEntryName + 1];
  char szPhoneNumber[RAS_MaxPhoneNumber + 1];
  char szCallbackNumber[RAS_MaxCallbackNumber + 1];
  char szUserName[UNLEN + 1];
  char szPassword[PWLEN + 1];
  char szDomain[DNLEN + 1];
};

// One phone-book entry name, as RasEnumEntriesA lists them (264 bytes).
struct RASENTRYNAMEA {
  DWORD dwSize;
  char szEntryName[RAS_MaxEntryName + 1];
};

// Dial extensions are never passed; only the pointer type is needed.
struct RASDIALEXTENSIONS;

static_assert(sizeof(RASCONNA) == 412);
static_assert(sizeof(RASCONNSTATUSA) == 160);
static_assert(sizeof(RASDIALPARAMSA) == 1052);
static_assert(sizeof(RASENTRYNAMEA) == 264);
static_assert(offsetof(RASCONNA, szEntryName) == 8);
static_assert(offsetof(RASCONNSTATUSA, szDeviceType) == 12);
static_assert(offsetof(RASDIALPARAMSA, szDomain) == 1033);

// The functions a provider exports with C linkage, under these names.
extern "C" {
using RasDialAFn = DWORD (*)(RASDIALEXTENSIONS* extensions, const char* phoneBook, RASDIALPARAMSA* parameters,
                             DWORD notifierType, void* notifier, HRASCONN* connection);
using RasEnumConnectionsAFn = DWORD (*)(RASCONNA* connections, DWORD* bytes, DWORD* count);
using RasGetConnectStatusAFn = DWORD (*)(HRASCONN connection, RASCONNSTATUSA* status);
using RasHangUpAFn = DWORD (*)(HRASCONN connection);
using RasGetEntryDialParamsAFn = DWORD (*)(const char* phoneBook, RASDIALPARAMSA* parameters, BOOL* passwordSaved);
using RasEnumEntriesAFn = DWORD (*)(const char* reserved, const char* phoneBook, RASENTRYNAMEA* entries, DWORD* bytes,
                                    DWORD* count);
using RasCreatePhonebookEntryAFn = DWORD (*)(HWND parent, const char* phoneBook);
using RasEditPhonebookEntryAFn = DWORD (*)(HWND parent, const char* phoneBook, const char* entryName);
}

// A loaded provider library; null when none.
using HRASLIBRARY = void*;

// The file a provider named `libraryName` is loaded from: the file QUILLGATE_RAS_LIBRARY names
// when it is set and not empty, otherwise `libraryName` in the folder of the running program.
std::string RasLibraryPath(std::string_view libraryName);
// Loads the provider library (see RasLibraryPath); null when it cannot be loaded. The library
// is never unloaded: callers keep it for the life of the process.
HRASLIBRARY LoadRasProvider(std::string_view libraryName);
// The address of the exported function of that name, or null.
void* GetRasProcAddress(HRASLIBRARY library, const std::string& functionName);

// Copies text into a fixed RAS field, cut to fit and always terminated.
template <std::size_t N>
void CopyRasField(char (&field)[N], std::string_view text) {
  const std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
  text.copy(field, n);
  field[n] = '\0';
}
