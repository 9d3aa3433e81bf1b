/*
 * Writes log lines to standard error while logState is 1. The state starts unknown; the first
 * DiagnosticLogEnabled settles it from the environment unless EnableDiagnosticLog has set it, and
 * later calls read the stored value. The number in a line's prefix is thread-local, so each thread
 * working for a connection needs its own DiagnosticConnectionScope.
 */
#include "platform/diagnostics/DiagnosticLog.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/msgloop/WsaErrors.h"
#include "platform/wintypes.h"

namespace {

constexpr int kUnknown = -1;
std::atomic<int> logState{kUnknown};
std::atomic<unsigned> connectionNumbers{0};
thread_local unsigned servedConnection = 0;

bool SwitchedOnByEnvironment() {
  const char* value = std::getenv("QUILLGATE_DIAGNOSTICS");
  return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

}  // namespace

bool DiagnosticLogEnabled() {
  int state = logState.load(std::memory_order_relaxed);
  if (state == kUnknown) {
    const int fromEnvironment = SwitchedOnByEnvironment() ? 1 : 0;
    // A switch made by the program meanwhile wins over the environment.
    if (logState.compare_exchange_strong(state, fromEnvironment, std::memory_order_relaxed)) {
      // When the exchange fails, it has already loaded the stored value into state, so only
      // success needs this assignment.
      state = fromEnvironment;
    }
  }
  return state == 1;
}

void EnableDiagnosticLog(bool enabled) { logState.store(enabled ? 1 : 0, std::memory_order_relaxed); }

void DiagnosticLog(const char* format, ...) {
  if (!DiagnosticLogEnabled()) return;
  constexpr std::size_t kMaxText = 1000;
  // The 64 extra bytes hold the prefix and the terminating zero, whose place the line break takes
  // at the end.
  char line[kMaxText + 64];
  const long thread = static_cast<long>(syscall(SYS_gettid));
  const int prefix = servedConnection != 0
                         ? std::snprintf(line, sizeof line, "#%u quillgate[%ld]: ", servedConnection, thread)
                         : std::snprintf(line, sizeof line, "quillgate[%ld]: ", thread);
  if (prefix < 0) return;
  va_list arguments;
  va_start(arguments, format);
  const int written = std::vsnprintf(line + prefix, kMaxText + 1, format, arguments);
  va_end(arguments);
  if (written < 0) return;
  // vsnprintf returns the length the whole text would have had, so it is capped here. With a
  // 16-byte prefix and a text of 1500, end is 1016, the index of the terminating zero.
  std::size_t end = static_cast<std::size_t>(prefix) + std::min(static_cast<std::size_t>(written), kMaxText);
  for (std::size_t i = static_cast<std::size_t>(prefix); i < end; ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable.
    if (c < 0x20 || c == 0x7F) line[i] = '?';
  }
  line[end++] = '\n';
  // One write per line, so lines of several threads never interleave.
  const ssize_t ignored = write(STDERR_FILENO, line, end);
  (void)ignored;
}

// fetch_add returns the old value; adding 1 makes the first number 1, since 0 means no connection.
unsigned NextConnectionNumber() { return connectionNumbers.fetch_add(1, std::memory_order_relaxed) + 1; }

unsigned CurrentDiagnosticConnection() { return servedConnection; }

// Saving the previous number lets scopes nest on one thread; they have to end in reverse order.
DiagnosticConnectionScope::DiagnosticConnectionScope(unsigned connection) : previous_(servedConnection) {
  servedConnection = connection;
}

DiagnosticConnectionScope::~DiagnosticConnectionScope() { servedConnection = previous_; }

std::string DescribeSocketError(int wsaError) {
  std::string text = std::to_string(wsaError);
  if (wsaError == WSAHOST_NOT_FOUND) return text + " (host not found)";
  if (wsaError == WSANO_DATA) return text + " (no address for the name)";
  if (wsaError == WSATRY_AGAIN) return text + " (no answer from the name server)";
  if (wsaError == WSANO_RECOVERY) return text + " (the name server failed)";
  // The errno the socket layer translated; the first of several that share a code.
  constexpr int kLastErrno = 200;
  // The translation runs only from errno to code, so the reverse is found by trying each errno
  // upwards.
  for (int error = 1; error < kLastErrno; ++error) {
    if (WsaErrorFromErrno(error) != wsaError) continue;
    // Every errno without a code of its own becomes WSAEINVAL; only EINVAL itself is meant.
    if (wsaError == WSAEINVAL && error != EINVAL) continue;
    const char* name = strerrorname_np(error);
    if (name == nullptr) continue;
    return text + " (" + name + ": " + std::strerror(error) + ")";
  }
  return text;
}
