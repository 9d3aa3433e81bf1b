// Running nmcli without a shell, and reading its terse output.
#include "platform/ras/nm/NmCli.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace {

constexpr int kSecretDescriptor = 3;

// A descriptor closed when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  ~Descriptor() { Reset(); }
  int Get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) {
      close(fd_);
    }
    fd_ = -1;
  }

 private:
  int fd_;
};

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// An anonymous in-memory file holding the text, positioned at its start.
int MemoryFile(std::string_view text) {
  const int fd = memfd_create("qgras", MFD_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  if (!WriteAll(fd, text) || lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// posix_spawn's file actions, released when done.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* Get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

}  // namespace

ToolRun RunTool(const std::vector<std::string>& arguments, const ToolInput& input) {
  ToolRun run;
  if (arguments.empty()) {
    return run;
  }
  // Standard input and the secret are in-memory files rather than pipes: nothing is written to
  // the program while it runs, so a program that exits early cannot raise SIGPIPE here.
  Descriptor standardInput(MemoryFile(input.standardInput));
  if (standardInput.Get() < 0) {
    return run;
  }
  int outPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    return run;
  }
  Descriptor outRead(outPipe[0]);
  Descriptor outWrite(outPipe[1]);
  Descriptor secret(input.secretFile ? MemoryFile(*input.secretFile) : -1);
  if (input.secretFile && secret.Get() < 0) {
    return run;
  }
  if (secret.Get() == kSecretDescriptor) {
    // Move it off the number it is to be inherited under, so the dup2 below clears close-on-exec.
    secret = Descriptor(fcntl(kSecretDescriptor, F_DUPFD_CLOEXEC, kSecretDescriptor + 1));
    if (secret.Get() < 0) {
      return run;
    }
  }

  FileActions actions;
  posix_spawn_file_actions_adddup2(actions.Get(), standardInput.Get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(actions.Get(), outWrite.Get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(actions.Get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (secret.Get() >= 0) {
    // dup2 onto a different number clears close-on-exec, so only the copy is inherited.
    posix_spawn_file_actions_adddup2(actions.Get(), secret.Get(), kSecretDescriptor);
  }
  posix_spawn_file_actions_addclosefrom_np(actions.Get(), kSecretDescriptor + 1);

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& a : arguments) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);

  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], actions.Get(), nullptr, argv.data(), environ) != 0) {
    return run;
  }
  run.started = true;
  outWrite.Reset();
  secret.Reset();

  char buffer[4096];
  for (;;) {
    const ssize_t n = read(outRead.Get(), buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::vector<std::string> SplitTerseLine(std::string_view line) {
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      fields.back().push_back(line[++i]);
    } else if (c == ':') {
      fields.emplace_back();
    } else {
      fields.back().push_back(c);
    }
  }
  return fields;
}
