// The diagnostic log: one line on standard error at each point where the gateway gives up on
// something (a refused machine, a failed connect, a watchdog close, a dial attempt, a page of its
// own), so an operator can learn why a browser got an error page. Off by default; switched on by
// the environment variable QUILLGATE_DIAGNOSTICS (any value but "" and "0") or by the program at
// start (the gateway's Service\diagnostics setting). Under systemd, journald keeps the lines.
#pragma once

#include <string>

// True when lines are written.
bool DiagnosticLogEnabled();
// Switches the log on or off for the whole process, whatever the environment says.
void EnableDiagnosticLog(bool enabled);

// Writes one line "quillgate[<thread>]: <text>" when the log is on; does nothing otherwise. On a
// thread serving a connection the line begins with the connection's number, "#17 quillgate[...",
// so the lines of one request can be followed across the threads that serve it. The text is
// formatted as printf does, cut at 1000 bytes; control characters (line breaks from a browser's
// request, say) show as '?', so one call is always exactly one line.
void DiagnosticLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A new connection number (1, 2, ...), unique in the process.
unsigned NextConnectionNumber();
// The number of the connection the calling thread serves; 0 when none.
unsigned CurrentDiagnosticConnection();

// The connection the calling thread serves for as long as the scope lives (0: none); the
// number the thread had before comes back at its end.
class DiagnosticConnectionScope {
 public:
  explicit DiagnosticConnectionScope(unsigned connection);
  ~DiagnosticConnectionScope();
  DiagnosticConnectionScope(const DiagnosticConnectionScope&) = delete;
  DiagnosticConnectionScope& operator=(const DiagnosticConnectionScope&) = delete;

 private:
  unsigned previous_;
};

// A socket error code of the platform layer (WSAECONNREFUSED 10061, ...) for a log line: the code
// with the errno it stands for, "10061 (ECONNREFUSED: Connection refused)".
std::string DescribeSocketError(int wsaError);
