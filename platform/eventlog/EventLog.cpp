/*
 * Sends events to syslog and optionally to a file. RegisterEventSource hands the caller a heap
 * object, which stays valid until DeregisterEventSource deletes it. ReportEvent checks the handle
 * only for null and writes to syslog first, so a result of 0 from the file step means that the
 * event has already gone to syslog.
 */
#include "platform/eventlog/EventLog.h"

#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

struct EventSource {
  std::string name;
};

namespace {

std::mutex g_fileMutex;

const char* TypeName(DWORD type) {
  switch (type) {
    case EVENTLOG_WARNING_TYPE: return "WARNING";
    case EVENTLOG_INFORMATION_TYPE:
    case EVENTLOG_SUCCESS: return "INFORMATION";
    default: return "ERROR";
  }
}

// Groups the types as TypeName does; change both together, or syslog and the file will disagree.
// An unlisted value such as 3 counts as an error in both.
int Priority(DWORD type) {
  switch (type) {
    case EVENTLOG_WARNING_TYPE: return LOG_WARNING;
    case EVENTLOG_INFORMATION_TYPE:
    case EVENTLOG_SUCCESS: return LOG_INFO;
    default: return LOG_ERR;
  }
}

void OpenSyslogOnce() {
  static std::once_flag once;
  // openlog keeps the pointer to the ident, so it has to be a string that outlives the call, as a
  // literal does.
  std::call_once(once, [] { openlog("Quillgate", LOG_PID, LOG_DAEMON); });
}

}  // namespace

EVENTSOURCE_HANDLE RegisterEventSource(const char* server, const char* sourceName) {
  if ((server != nullptr && server[0] != '\0') || sourceName == nullptr || sourceName[0] == '\0') {
    SetLastError(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    return nullptr;
  }
  OpenSyslogOnce();
  auto source = std::make_unique<EventSource>();
  source->name = sourceName;
  return source.release();  // DeregisterEventSource takes it back
}

BOOL ReportEvent(EVENTSOURCE_HANDLE handle, DWORD type, DWORD /*category*/, DWORD /*eventId*/,
                 const std::vector<std::string>& strings) {
  if (handle == nullptr) {
    SetLastError(static_cast<DWORD>(ERROR_INVALID_HANDLE));
    return 0;
  }
  std::string joined;
  for (const std::string& text : strings) {
    // Tests the text so far, not the position: "", "a", "b" gives "a - b".
    if (!joined.empty()) joined += " - ";
    joined += text;
  }
  // The fixed "%s" keeps percent signs in the event text from being read as formats.
  syslog(Priority(type), "%s", joined.c_str());

  const char* path = std::getenv("QUILLGATE_EVENTLOG");
  if (path != nullptr && path[0] != '\0') {
    std::string line = TypeName(type);
    line += '\t';
    // A missing string leaves its column empty, so the line keeps its two separating tabs.
    line += strings.size() > 0 ? strings[0] : std::string();
    line += '\t';
    line += strings.size() > 1 ? strings[1] : std::string();
    line += '\n';
    std::lock_guard<std::mutex> lock(g_fileMutex);
    if (std::FILE* file = std::fopen(path, "a")) {
      const bool written = std::fwrite(line.data(), 1, line.size(), file) == line.size();
      // fclose flushes the buffered line, so a full disk may show only here; it runs even after a
      // short write, to release the file.
      const bool closed = std::fclose(file) == 0;
      if (!written || !closed) {
        SetLastError(static_cast<DWORD>(ERROR_WRITE_FAULT));
        return 0;
      }
    } else {
      SetLastError(static_cast<DWORD>(ERROR_ACCESS_DENIED));
      return 0;
    }
  }
  return 1;
}

BOOL DeregisterEventSource(EVENTSOURCE_HANDLE handle) {
  if (handle == nullptr) {
    SetLastError(static_cast<DWORD>(ERROR_INVALID_HANDLE));
    return 0;
  }
  std::unique_ptr<EventSource> owned(handle);
  return 1;
}
