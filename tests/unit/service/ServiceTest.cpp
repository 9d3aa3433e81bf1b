/*
 * Runs the service dispatcher inside the test process, with a datagram socket in place of the
 * service manager and real signals as the controls. The dispatcher holds the test's thread while
 * the entry function runs on another, and the handler is called back on the test's thread. The
 * entry and the handler share one script object through a global pointer, and what they report is
 * read back from the socket after the dispatcher returns. NOTIFY_SOCKET has to be set before the
 * dispatcher starts and is cleared afterwards, because it belongs to the whole process.
 */
#include "platform/service/Service.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/msgloop/Event.h"

namespace {

// Stands in for systemd: a datagram socket the notify messages arrive on.
class NotifyReader {
 public:
  // A failed step leaves fd_ at -1, which Ok() reports; a test asserts Ok() before it relies on
  // the socket.
  NotifyReader() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/qg-notify-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    directory_ = dir;
    path_ = directory_ + "/notify";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the copied path always ends in a null.
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~NotifyReader() {
    if (fd_ >= 0) close(fd_);
    // The bound socket leaves a file behind, and rmdir removes only an empty directory, so the
    // file goes first.
    unlink(path_.c_str());
    rmdir(directory_.c_str());
  }
  bool Ok() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }
  // Every message that has arrived, waiting a little for the first.
  std::vector<std::string> Messages() {
    std::vector<std::string> messages;
    pollfd p{fd_, POLLIN, 0};
    // Waits up to a second while the list is empty, then polls with no wait, so the loop ends as
    // soon as the queue is drained.
    while (poll(&p, 1, messages.empty() ? 1000 : 0) > 0) {
      char buffer[4096];
      // A datagram socket keeps message boundaries: one recv returns one whole notification, cut
      // off at the buffer's 4096 bytes.
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      messages.emplace_back(buffer, static_cast<size_t>(n));
    }
    return messages;
  }

 private:
  std::string directory_, path_;
  int fd_ = -1;
};

// The shape of the gateway's service entry: register, report, run until stopped, report.
struct ServiceScript {
  // Set by the entry before it sends any signal, so the handler finds it filled in when it
  // reports.
  SERVICE_STATUS_HANDLE handle = nullptr;
  SERVICE_STATUS status{};
  Event stopEvent{true, false};
  std::vector<DWORD> controls;
  std::vector<std::thread::id> controlThreads;
  std::vector<std::thread::id> entryThread;
  // The next number for a pending report. Running and stopped reports carry 0 and do not use one
  // up.
  DWORD checkpoint = 1;
  pthread_t dispatcherThread{};
  std::vector<int> signalsToSend;

  std::mutex reportMutex;  // reports come from the entry's thread and the handler's

  void Report(DWORD state, DWORD exitCode, DWORD waitHint) {
    std::lock_guard<std::mutex> lock(reportMutex);
    if (state == 0) state = status.dwCurrentState;  // the current state again
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    // Stop is not accepted while the start is pending; every other state announces it.
    status.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP;
    status.dwCurrentState = state;
    status.dwWin32ExitCode = exitCode;
    status.dwWaitHint = waitHint;
    status.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : checkpoint++;
    EXPECT_TRUE(SetServiceStatus(handle, &status));
  }
};

// The entry and the handler are lambdas without captures, as plain function pointers require, so
// they reach the script through this pointer. It must be set before the dispatcher starts.
ServiceScript* g_script = nullptr;

TEST(ServiceDispatcher, ReportsReachTheNotifySocketAndSignalsBecomeControls) {
  NotifyReader reader;
  ASSERT_TRUE(reader.Ok());
  setenv("NOTIFY_SOCKET", reader.Path().c_str(), 1);
  ServiceScript script;
  script.dispatcherThread = pthread_self();
  g_script = &script;

  SERVICE_TABLE_ENTRY table[] = {{"Quillgate",
                                  [](DWORD, char** argv) {
                                    ServiceScript& s = *g_script;
                                    s.entryThread.push_back(std::this_thread::get_id());
                                    EXPECT_STREQ(argv[0], "Quillgate");
                                    s.handle = RegisterServiceCtrlHandler("Quillgate", [](DWORD control) {
                                      ServiceScript& s = *g_script;
                                      s.controls.push_back(control);
                                      s.controlThreads.push_back(std::this_thread::get_id());
                                      if (control == SERVICE_CONTROL_STOP) {
                                        // The pending stop is reported before the event is set.
                                        // The other way round, the entry could wake and report
                                        // SERVICE_STOPPED first, and the messages would arrive out
                                        // of order.
                                        s.Report(SERVICE_STOP_PENDING, 0, 0);
                                        s.stopEvent.Set();
                                      } else {
                                        s.Report(0, 0, 0);
                                      }
                                    });
                                    ASSERT_NE(s.handle, nullptr);
                                    s.Report(SERVICE_START_PENDING, 0, 3000);
                                    s.Report(SERVICE_RUNNING, 0, 0);
                                    // An interrogation, then the stop, both sent to the dispatcher's thread.
                                    pthread_kill(s.dispatcherThread, SIGHUP);
                                    pthread_kill(s.dispatcherThread, SIGTERM);
                                    // The wait is bounded so that a lost signal fails the test and
                                    // does not hang it.
                                    EXPECT_TRUE(s.stopEvent.Wait(60000));
                                    s.Report(SERVICE_STOPPED, 1234, 0);
                                  }},
                                 {nullptr, nullptr}};
  ASSERT_TRUE(StartServiceCtrlDispatcher(table));
  unsetenv("NOTIFY_SOCKET");
  g_script = nullptr;

  // The handler ran on the dispatcher's thread, the entry on a thread of its own.
  ASSERT_EQ(script.entryThread.size(), 1u);
  EXPECT_NE(script.entryThread[0], std::this_thread::get_id());
  ASSERT_FALSE(script.controls.empty());
  EXPECT_EQ(script.controls.back(), SERVICE_CONTROL_STOP);
  for (auto id : script.controlThreads) EXPECT_EQ(id, std::this_thread::get_id());

  // The start's wait hint of 3000 milliseconds arrives as 3000000 microseconds, and it takes
  // checkpoint 1.
  std::vector<std::string> expected = {
      "EXTEND_TIMEOUT_USEC=3000000\nSTATUS=SERVICE_START_PENDING checkpoint=1 wait=3000 exit=0",
      "READY=1\nSTATUS=SERVICE_RUNNING checkpoint=0 wait=0 exit=0",
  };
  // Signals sent together may be seen as one (both pending at once); the interrogation, when
  // seen, reports the current state again.
  if (script.controls.size() == 2) {
    EXPECT_EQ(script.controls[0], SERVICE_CONTROL_INTERROGATE);
    expected.push_back("READY=1\nSTATUS=SERVICE_RUNNING checkpoint=0 wait=0 exit=0");
  }
  // Checkpoint 2 follows the start's 1, because neither the running report nor an interrogation
  // while running advances the counter.
  expected.push_back("STOPPING=1\nSTATUS=SERVICE_STOP_PENDING checkpoint=2 wait=0 exit=0");
  expected.push_back("ERRNO=1234\nSTATUS=SERVICE_STOPPED checkpoint=0 wait=0 exit=1234");
  // Comparing whole lists also catches a missing, repeated or reordered message.
  EXPECT_EQ(reader.Messages(), expected);

  // Once the dispatcher is gone, nobody can register.
  EXPECT_EQ(RegisterServiceCtrlHandler("Quillgate", [](DWORD) {}), nullptr);
}

TEST(ServiceDispatcher, FailsWithoutANotifySocketAndRunsNothing) {
  unsetenv("NOTIFY_SOCKET");
  // Static so that the lambda can set it without a capture, which would stop it converting to a
  // function pointer.
  static std::atomic<bool> ran{false};
  SERVICE_TABLE_ENTRY table[] = {{"Quillgate", [](DWORD, char**) { ran = true; }}, {nullptr, nullptr}};
  // Cleared first, so the code checked below must come from this call.
  SetLastError(0);
  EXPECT_FALSE(StartServiceCtrlDispatcher(table));
  EXPECT_EQ(GetLastError(), 1063u);
  EXPECT_FALSE(ran.load());
}

TEST(ServiceDispatcher, RegisteringAnUnknownServiceOrReportingWithoutAHandleFails) {
  NotifyReader reader;
  ASSERT_TRUE(reader.Ok());
  setenv("NOTIFY_SOCKET", reader.Path().c_str(), 1);
  static SERVICE_STATUS_HANDLE other;
  SERVICE_TABLE_ENTRY table[] = {
      {"Quillgate", [](DWORD, char**) { other = RegisterServiceCtrlHandler("Another", [](DWORD) {}); }},
      {nullptr, nullptr}};
  // The dispatcher still succeeds when the entry returns without a handler or a single report;
  // only the registration under a name that is not in the table fails.
  EXPECT_TRUE(StartServiceCtrlDispatcher(table));
  unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(other, nullptr);
  SERVICE_STATUS status{};
  // A valid state is filled in, which leaves the null handle as the reason for the refusal.
  status.dwCurrentState = SERVICE_RUNNING;
  EXPECT_FALSE(SetServiceStatus(nullptr, &status));
}

}  // namespace
