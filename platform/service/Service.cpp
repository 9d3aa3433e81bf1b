/*
 * Runs a service in the Windows manner under systemd. StartServiceCtrlDispatcher starts the
 * service's main function on a new thread and keeps the calling thread in a message loop, where
 * signals arrive and are passed on as control codes. The service thread first registers its
 * handler, then uses the returned handle to report its state, which goes to systemd through
 * sd_notify. g_mutex guards the handler and the dispatching flag; g_reportMutex is separate, so
 * sending a report does not hold up control delivery.
 */
#include "platform/service/Service.h"

#include <signal.h>
#include <strings.h>
#include <systemd/sd-daemon.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/msgloop/MessageLoop.h"

// The handle given to the service is the address of the single g_record, so checking a handle is a
// pointer comparison.
struct ServiceStatusRecord {
  std::string name;
};

namespace {

std::mutex g_mutex;        // the dispatcher's state below
std::mutex g_reportMutex;  // one status report at a time
bool g_dispatching = false;
HandlerFunction g_handler;
ServiceStatusRecord g_record;

// Null marks a state that SetServiceStatus must refuse.
const char* StateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return "SERVICE_STOPPED";
    case SERVICE_START_PENDING: return "SERVICE_START_PENDING";
    case SERVICE_STOP_PENDING: return "SERVICE_STOP_PENDING";
    case SERVICE_RUNNING: return "SERVICE_RUNNING";
    case SERVICE_CONTINUE_PENDING: return "SERVICE_CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return "SERVICE_PAUSE_PENDING";
    case SERVICE_PAUSED: return "SERVICE_PAUSED";
    default: return nullptr;
  }
}

void DeliverControl(int signo) {
  HandlerFunction handler;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Copied under the lock and called outside it: g_mutex is not recursive, so a handler that
    // registered another one would otherwise deadlock. A signal that comes before any handler is
    // registered is dropped.
    handler = g_handler;
  }
  if (handler) handler(signo == SIGHUP ? SERVICE_CONTROL_INTERROGATE : SERVICE_CONTROL_STOP);
}

}  // namespace

BOOL StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRY* table) {
  if (table == nullptr || table[0].lpServiceName == nullptr || !table[0].lpServiceProc) {
    SetLastError(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    return 0;
  }
  const char* notify = std::getenv("NOTIFY_SOCKET");
  // Without the notification socket there is no service manager to report to; the distinct error
  // lets a caller tell this from a bad table.
  if (notify == nullptr || notify[0] == '\0') {
    SetLastError(static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
    return 0;
  }
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_dispatching) {
      SetLastError(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
      return 0;
    }
    g_dispatching = true;
    g_handler = nullptr;
    g_record.name = table[0].lpServiceName;
  }

  // The signals are blocked here before the service thread exists, so it inherits the mask and
  // they reach this thread's loop only.
  MessageLoop& loop = MessageLoop::Current();
  if (!loop.WatchSignals({SIGTERM, SIGINT, SIGHUP}, DeliverControl)) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_dispatching = false;
    SetLastError(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    return 0;
  }

  std::string name = table[0].lpServiceName;
  // The main function takes writable char pointers, so the name is copied into a buffer of its
  // own, ended by a zero byte.
  std::vector<char> nameText(name.begin(), name.end());
  nameText.push_back('\0');
  char* argv[] = {nameText.data(), nullptr};
  const ServiceMainFunction entry = table[0].lpServiceProc;
  auto done = std::make_shared<std::atomic<bool>>(false);
  MessageLoop* const dispatcherLoop = &loop;

  std::thread service;
  try {
    // The references to `entry` and `argv` stay valid because this function joins the thread
    // before it returns.
    service = std::thread([&entry, &argv, done, dispatcherLoop] {
      try {
        // An exception leaving a thread's function would end the whole process. Once caught here,
        // the post below still runs and the dispatcher can finish.
        entry(1, argv);
      } catch (const std::exception&) {
      }
      // Set through the loop and not directly, so the dispatcher has a message to handle and then
      // checks the flag again.
      dispatcherLoop->Post([done] { done->store(true, std::memory_order_release); });
    });
  } catch (const std::exception&) {
    // The thread could not be started, so the signal watch and the flag are undone and a later
    // call can try again.
    loop.UnwatchSignals();
    std::lock_guard<std::mutex> lock(g_mutex);
    g_dispatching = false;
    SetLastError(static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    return 0;
  }
  while (!done->load(std::memory_order_acquire)) loop.PumpMessage();
  service.join();

  loop.UnwatchSignals();
  std::lock_guard<std::mutex> lock(g_mutex);
  g_dispatching = false;
  g_handler = nullptr;
  return 1;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const char* serviceName, HandlerFunction handler) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_dispatching) {
    SetLastError(static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
    return nullptr;
  }
  // Only the name from the first table entry is accepted, in any letter case. Registering again
  // replaces the handler.
  if (serviceName == nullptr || strcasecmp(serviceName, g_record.name.c_str()) != 0) {
    SetLastError(static_cast<DWORD>(ERROR_INVALID_NAME));
    return nullptr;
  }
  if (!handler) {
    SetLastError(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    return nullptr;
  }
  g_handler = std::move(handler);
  return &g_record;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) {
  if (handle != &g_record) {
    SetLastError(static_cast<DWORD>(ERROR_INVALID_HANDLE));
    return 0;
  }
  const char* state = status != nullptr ? StateName(status->dwCurrentState) : nullptr;
  if (state == nullptr) {
    SetLastError(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    return 0;
  }
  std::string message;
  switch (status->dwCurrentState) {
    case SERVICE_RUNNING: message = "READY=1\n"; break;
    case SERVICE_STOP_PENDING: message = "STOPPING=1\n"; break;
    case SERVICE_START_PENDING:
      // The hint is in milliseconds, systemd wants microseconds: 3000 becomes 3000000. Widened
      // before multiplying, since a 32-bit product would wrap for hints above 4294967.
      message = "EXTEND_TIMEOUT_USEC=" + std::to_string(static_cast<std::uint64_t>(status->dwWaitHint) * 1000u) + "\n";
      break;
    case SERVICE_STOPPED:
      if (status->dwWin32ExitCode != 0) message = "ERRNO=" + std::to_string(status->dwWin32ExitCode) + "\n";
      break;
    // The paused and pending-pause or continue states have no systemd counterpart here and send
    // only the STATUS line.
    default: break;
  }
  message += "STATUS=" + std::string(state) + " checkpoint=" + std::to_string(status->dwCheckPoint) +
             " wait=" + std::to_string(status->dwWaitHint) + " exit=" + std::to_string(status->dwWin32ExitCode);

  std::lock_guard<std::mutex> lock(g_reportMutex);
  // The 0 keeps NOTIFY_SOCKET in the environment, which later reports need. The result is positive
  // when sent, 0 when no socket is named and negative on failure.
  const int result = sd_notify(0, message.c_str());
  if (result > 0) return 1;
  SetLastError(static_cast<DWORD>(result == 0 ? ERROR_FAILED_SERVICE_CONTROLLER_CONNECT : ERROR_INVALID_HANDLE));
  return 0;
}

BOOL SetServiceStatusText(SERVICE_STATUS_HANDLE handle, std::string_view text) {
  // Guarded by g_reportMutex, so it is read and changed only after the lock below.
  static std::string lastText;
  if (handle != &g_record) {
    SetLastError(static_cast<DWORD>(ERROR_INVALID_HANDLE));
    return 0;
  }
  std::lock_guard<std::mutex> lock(g_reportMutex);
  if (text == lastText) return 1;
  // A line end would end the message's field: the text stays on one line.
  std::string line(text);
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  const int result = sd_notify(0, ("STATUS=" + line).c_str());
  if (result > 0) {
    // Remembered only after a successful send, so a text that failed is sent again on the next
    // call. The original text is kept, not the flattened line, because the comparison above uses
    // what the caller passes.
    lastText = std::string(text);
    return 1;
  }
  SetLastError(static_cast<DWORD>(result == 0 ? ERROR_FAILED_SERVICE_CONTROLLER_CONNECT : ERROR_INVALID_HANDLE));
  return 0;
}
