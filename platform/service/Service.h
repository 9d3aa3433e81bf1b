// The service control manager, on systemd: the dispatcher turns SIGTERM/SIGINT into the stop
// control and SIGHUP into interrogate; status reports become sd_notify messages.
#pragma once

#include <string_view>

#include <functional>

#include "platform/wintypes.h"

inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;

inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

inline constexpr DWORD SERVICE_ACCEPT_STOP = 1;
inline constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 2;

inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;

struct SERVICE_STATUS {
  DWORD dwServiceType = 0;
  DWORD dwCurrentState = 0;
  DWORD dwControlsAccepted = 0;
  DWORD dwWin32ExitCode = 0;
  DWORD dwServiceSpecificExitCode = 0;
  DWORD dwCheckPoint = 0;
  DWORD dwWaitHint = 0;
};

using ServiceMainFunction = std::function<void(DWORD argc, char** argv)>;
using HandlerFunction = std::function<void(DWORD control)>;

// A table ends with an entry whose name is null. Only the first service is run (own process).
struct SERVICE_TABLE_ENTRY {
  const char* lpServiceName;
  ServiceMainFunction lpServiceProc;
};

struct ServiceStatusRecord;
using SERVICE_STATUS_HANDLE = ServiceStatusRecord*;

// Runs the first service's entry on a new thread (argv = {name}) and serves controls on the
// calling thread until the entry returns. FALSE with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
// when the process was not started as a notify service (no NOTIFY_SOCKET), or with
// ERROR_INVALID_PARAMETER for an empty table or while another dispatcher runs.
BOOL StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table);
// Null (with the last error) when no dispatcher runs that service.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const char* serviceName, HandlerFunction handler);
// One sd_notify message per report; FALSE with the last error when it cannot be sent.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status);
// The running service's status line in words ("link up (LAN), 3 browsers, 12 accounts"), which
// `systemctl status` shows: one STATUS= message, sent only when the text differs from the last.
BOOL SetServiceStatusText(SERVICE_STATUS_HANDLE handle, std::string_view text);
