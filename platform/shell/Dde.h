// A Dynamic Data Exchange client in the shape of the Windows DDE management library, as far as
// the uninstaller uses it: a client instance, string handles, a conversation and an execute
// transaction. The one server is the Program Manager stand-in ("PROGMAN", see ProgramManager.h),
// which runs in the calling process.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

struct DdeString;
struct DdeConversation;
using HSZ = DdeString*;
using HCONV = DdeConversation*;
using HDDEDATA = void*;
using PFNCALLBACK = HDDEDATA (*)(UINT type, UINT format, HCONV conv, HSZ topic, HSZ item, HDDEDATA data,
                                 std::uintptr_t data1, std::uintptr_t data2);

inline constexpr DWORD APPCMD_CLIENTONLY = 0x00000010;
inline constexpr int CP_WINANSI = 1004;
inline constexpr UINT CF_TEXT = 1;
inline constexpr UINT XTYP_EXECUTE = 0x4050;
inline constexpr UINT DMLERR_NO_ERROR = 0;
inline constexpr UINT DMLERR_INVALIDPARAMETER = 0x4006;
inline constexpr UINT DMLERR_NO_CONV_ESTABLISHED = 0x400a;
inline constexpr UINT DMLERR_NOTPROCESSED = 0x4009;
inline constexpr DWORD DDE_FACK = 0x8000;
// The data handle an execute transaction returns when the server acknowledged it.
inline const HDDEDATA DDE_EXECUTE_ACKNOWLEDGED = reinterpret_cast<HDDEDATA>(1);

// Starts an instance; `*instance` receives its id. DMLERR_NO_ERROR on success.
UINT DdeInitialize(DWORD* instance, PFNCALLBACK callback, DWORD command, DWORD reserved);
HSZ DdeCreateStringHandle(DWORD instance, const char* text, int codePage);
// A conversation with the server of that service and topic; null when no server answers.
HCONV DdeConnect(DWORD instance, HSZ service, HSZ topic, const void* context);
// For XTYP_EXECUTE: `data` is the command text (its terminating NUL counted in `size`). Returns
// DDE_EXECUTE_ACKNOWLEDGED when the server carried it out, null otherwise; `result` (may be
// null) receives DDE_FACK or 0.
HDDEDATA DdeClientTransaction(const BYTE* data, DWORD size, HCONV conv, HSZ item, UINT format, UINT type,
                              DWORD timeoutMs, DWORD* result);
BOOL DdeDisconnect(HCONV conv);
BOOL DdeFreeStringHandle(DWORD instance, HSZ string);
// Ends the instance with its conversations and string handles.
BOOL DdeUninitialize(DWORD instance);
