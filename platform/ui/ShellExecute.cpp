#include "platform/ui/ShellExecute.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <thread>

extern char** environ;

namespace {

constexpr std::intptr_t SE_ERR_FNF = 2;
constexpr std::intptr_t SE_ERR_PNF = 3;
constexpr std::intptr_t SE_ERR_ACCESSDENIED = 5;
constexpr std::intptr_t SE_ERR_NOASSOC = 31;
constexpr std::intptr_t kStarted = 42;

bool Empty(const char* text) { return text == nullptr || *text == '\0'; }

// Spawn attributes and file actions that release themselves.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::intptr_t ShellExecute(Window* /*owner*/, const char* operation, const char* file, const char* parameters,
                           const char* directory, int /*showCommand*/) {
  if (!Empty(operation) && std::string(operation) != "open") return SE_ERR_NOASSOC;
  if (!Empty(parameters)) return SE_ERR_NOASSOC;
  if (Empty(file)) return SE_ERR_FNF;

  SpawnSetup setup;
  // The started program has a session of its own, so the gateway's terminal and its signals
  // (which the gateway holds blocked for its message loop) are not passed on.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!Empty(directory) && posix_spawn_file_actions_addchdir_np(&setup.actions, directory) != 0) {
    return SE_ERR_PNF;
  }

  // A URL goes to the desktop's opener, found on the PATH; a program is started by its path.
  const bool url = std::string_view(file).find("://") != std::string_view::npos;
  char opener[] = "xdg-open";
  char* const argv[] = {url ? opener : const_cast<char*>(file), url ? const_cast<char*>(file) : nullptr, nullptr};
  pid_t child = -1;
  const int error = url ? posix_spawnp(&child, opener, &setup.actions, &setup.attributes, argv, environ)
                        : posix_spawn(&child, file, &setup.actions, &setup.attributes, argv, environ);
  if (error != 0) {
    if (error == EACCES || error == EPERM) return SE_ERR_ACCESSDENIED;
    return error == ENOENT ? SE_ERR_FNF : SE_ERR_PNF;
  }
  // Nobody waits for the started program; this thread collects its exit so no zombie remains.
  std::thread([child] {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return kStarted;
}

std::string RunningProgramFolder() {
  std::string path(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return {};
  path.resize(static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}
