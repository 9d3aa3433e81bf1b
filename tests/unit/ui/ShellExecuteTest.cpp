// Open from the icon's menu: the settings program starts detached, in its own folder and
// session, with no signal of the gateway's held back, and no zombie is left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/ui/ShellExecute.h"

namespace fs = std::filesystem;

namespace {

class ShellExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qg-shell-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    record_ = dir_ / "started.txt";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A stand-in program that records where and how it was started.
  fs::path StandIn(const std::string& name) {
    // The script writes to a .tmp file and renames it at the end, so the record is complete as
    // soon as it exists. Its lines are the working folder, the argument count, the session and the
    // mask of blocked signals, and the test reads them in that order.
    const fs::path program = dir_ / name;
    std::ofstream(program) << "#!/bin/sh\n"
                           << "{ pwd; echo \"args=$#\"; ps -o sid= -p $$ | tr -d ' ';"
                           << " grep SigBlk /proc/$$/status | cut -f2; } > '" << record_.string() << ".tmp'\n"
                           << "mv '" << record_.string() << ".tmp' '" << record_.string() << "'\n";
    fs::permissions(program, fs::perms::owner_all);
    return program;
  }

  // Waits up to 5 seconds (500 times 10 ms). If the record never comes the text is empty and the
  // comparisons in the test fail.
  std::string WaitForRecord() {
    for (int i = 0; i < 500 && !fs::exists(record_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(record_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
  fs::path record_;
};

// Children of this process that have ended but were not collected.
int Zombies() {
  int count = 0;
  const std::string self = std::to_string(getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // Skips entries of /proc that are no process, and processes that have ended since the listing.
    if (!std::getline(stat, line)) continue;
    // The program name stands in parentheses and may itself contain spaces or a closing one, so
    // the last one counts. Two characters further on come the state and the parent's process ID.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    std::string parent;
    rest >> state >> parent;
    if (state == "Z" && parent == self) ++count;
  }
  return count;
}

TEST_F(ShellExecuteTest, StartsDetachedInItsFolder) {
  const fs::path program = StandIn("QGAdmin");
  // The gateway holds these blocked for its message loop; the started program must not.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  sigset_t previous;
  // The mask has to be in place during the call, since a child inherits it from the thread that
  // starts it. It is put back right afterwards.
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  const std::intptr_t result = ShellExecute(nullptr, nullptr, program.c_str(), nullptr, dir_.c_str(), SW_SHOW);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // As in Windows, a result above 32 means success.
  EXPECT_GT(result, 32);

  std::istringstream lines(WaitForRecord());
  std::string cwd, args, sid, sigblk;
  std::getline(lines, cwd);
  std::getline(lines, args);
  std::getline(lines, sid);
  std::getline(lines, sigblk);
  EXPECT_EQ(fs::path(cwd), dir_);
  EXPECT_EQ(args, "args=0");
  EXPECT_NE(sid, std::to_string(getsid(0))) << "a session of its own";
  // One bit per signal: with SIGINT (2) and SIGTERM (15) still blocked the mask would end in 4002.
  EXPECT_EQ(sigblk, "0000000000000000");

  // An ended child may wait a moment before it is collected, so this allows up to 2 seconds.
  for (int i = 0; i < 200 && Zombies() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Zombies(), 0);
}

TEST_F(ShellExecuteTest, FailuresAreReportedAndStartNothing) {
  const fs::path program = StandIn("QGAdmin");
  const fs::path notExecutable = dir_ / "plain";
  // Has no execute permission, but would leave a record if it were run all the same, for example
  // by handing it to a shell.
  std::ofstream(notExecutable) << "#!/bin/sh\ntouch '" << record_.string() << "'\n";
  const std::string missingDir = (dir_ / "gone").string();
  struct Case {
    const char* name;
    const char* operation;
    std::string file;
    const char* parameters;
    std::string directory;
  };
  const Case cases[] = {
      {"missing program", nullptr, (dir_ / "QGAdminX").string(), nullptr, dir_.string()},
      {"empty setting", nullptr, "/QGAdmin", nullptr, ""},
      {"no file at all", nullptr, "", nullptr, dir_.string()},
      {"not executable", nullptr, notExecutable.string(), nullptr, dir_.string()},
      {"missing folder", nullptr, program.string(), nullptr, missingDir},
      {"arguments", nullptr, program.string(), "-x", dir_.string()},
      {"other verb", "print", program.string(), nullptr, dir_.string()},
  };
  for (const Case& c : cases) {
    EXPECT_LE(ShellExecute(nullptr, c.operation, c.file.c_str(), c.parameters, c.directory.c_str(), SW_SHOW), 32)
        << c.name;
  }
  // Gives a program started by mistake the time to leave its record.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(record_));
}

}  // namespace
