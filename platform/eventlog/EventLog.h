// The event log, on syslog (ident "Quillgate", LOG_ERR, the strings joined by " - "). When
// QUILLGATE_EVENTLOG names a file, each event is also appended to it as one line: the type
// ("ERROR", "WARNING", "INFORMATION"), a tab, the first string, a tab, the second string.
#pragma once

#include <string>
#include <vector>

#include "platform/wintypes.h"

inline constexpr DWORD EVENTLOG_SUCCESS = 0x0000;
inline constexpr DWORD EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr DWORD EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr DWORD EVENTLOG_INFORMATION_TYPE = 0x0004;

struct EventSource;
using EVENTSOURCE_HANDLE = EventSource*;

// server: null or empty for the local machine (the only one served). Null on failure.
EVENTSOURCE_HANDLE RegisterEventSource(const char* server, const char* sourceName);
BOOL ReportEvent(EVENTSOURCE_HANDLE handle, DWORD type, DWORD category, DWORD eventId,
                 const std::vector<std::string>& strings);
BOOL DeregisterEventSource(EVENTSOURCE_HANDLE handle);
