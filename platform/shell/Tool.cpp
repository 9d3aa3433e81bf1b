/*
 * Spawns a helper program with its standard output on a pipe, gathers what it prints until end of
 * file or a deadline, then polls for its exit under that same deadline. Small owner classes
 * release the pipe ends and the spawn actions on each return path.
 */
#include "platform/shell/Tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

extern char** environ;

namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { Reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* Get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

// Waits for the child until the deadline; its exit status, or -1 when it has not ended.
int WaitUntil(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0 && errno != EINTR) return -1;
    // The clock is checked after waitpid, so a child that has already ended is collected even when
    // the deadline is past on entry.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    usleep(2000);
  }
}

}  // namespace

int RunTool(const std::vector<std::string>& argv, std::string* output, int timeoutMs, std::size_t maxOutput) {
  if (argv.empty()) return -1;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  Descriptor readEnd(fds[0]);
  Descriptor writeEnd(fds[1]);

  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.Get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The duplicate on standard output does not inherit close-on-exec, so it is the one pipe
  // descriptor the child keeps.
  posix_spawn_file_actions_adddup2(actions.Get(), writeEnd.Get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(actions.Get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], actions.Get(), nullptr, args.data(), environ) != 0) return -1;
  // The parent's own write end must go before reading: while it is open, read never reports end of
  // file and the loop would last until the deadline.
  writeEnd.Reset();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string got;
  char buffer[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{readEnd.Get(), POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = read(readEnd.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Bytes past the limit are read and dropped, so the child does not block on a full pipe. With
    // maxOutput 5000 and two reads of 4096, the first adds 4096 and the second 904.
    if (got.size() < maxOutput) got.append(buffer, std::min(static_cast<std::size_t>(n), maxOutput - got.size()));
  }
  readEnd.Reset();
  if (output) *output = std::move(got);
  return WaitUntil(pid, deadline);
}

bool ToolInstalled(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    // For "/usr/bin:/bin" cut is 8, giving "/usr/bin" and leaving "/bin"; there find yields npos,
    // substr takes the rest and the loop ends after that folder.
    const size_t cut = rest.find(':');
    const std::string folder(rest.substr(0, cut));
    if (!folder.empty() && access((folder + "/" + name).c_str(), X_OK) == 0) return true;
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return false;
}
