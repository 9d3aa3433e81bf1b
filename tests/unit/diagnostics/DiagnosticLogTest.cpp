// The diagnostic log: silent unless switched on, one whole line per call on standard error.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/diagnostics/DiagnosticLog.h"
#include "platform/wintypes.h"

namespace {

// The switch is state of the whole process, so tests that turn the log on rely on this fixture to
// turn it off again.
class DiagnosticLogTest : public ::testing::Test {
 protected:
  void TearDown() override { EnableDiagnosticLog(false); }

  // What the calls in `body` wrote to standard error.
  template <typename Body>
  static std::string Captured(Body body) {
    ::testing::internal::CaptureStderr();
    // Threads started by the body must be joined before it returns, or their lines could miss the
    // capture.
    body();
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(DiagnosticLogTest, OffByDefaultAndOnlyWhileSwitchedOn) {
  // A variable set in the environment would turn the log on and void the checks of the default
  // below.
  ASSERT_EQ(std::getenv("QUILLGATE_DIAGNOSTICS"), nullptr) << "the test runs without the switch";
  EXPECT_FALSE(DiagnosticLogEnabled());
  EXPECT_EQ(Captured([] { DiagnosticLog("refused %s", "10.0.0.9"); }), "");

  EnableDiagnosticLog(true);
  // Only the two ends of the line are compared, because the number in the brackets differs from
  // run to run.
  const std::string line = Captured([] { DiagnosticLog("refused %s: %d", "10.0.0.9", 7); });
  EXPECT_TRUE(line.starts_with("quillgate[")) << line;
  EXPECT_TRUE(line.ends_with("]: refused 10.0.0.9: 7\n")) << line;

  EnableDiagnosticLog(false);
  EXPECT_EQ(Captured([] { DiagnosticLog("gone"); }), "");
}

// The lines written while a thread serves a connection carry its number, so those of one
// request can be picked out; the number ends with the scope.
TEST_F(DiagnosticLogTest, LinesOfAConnectionCarryItsNumber) {
  EnableDiagnosticLog(true);
  // The counter is shared by the process, so the test takes whatever number comes first and checks
  // only that the next is one higher.
  const unsigned first = NextConnectionNumber();
  EXPECT_EQ(NextConnectionNumber(), first + 1);
  std::string inner;
  std::string outer;
  const std::string lines = Captured([&] {
    const DiagnosticConnectionScope served(first);
    EXPECT_EQ(CurrentDiagnosticConnection(), first);
    DiagnosticLog("refused %s", "10.0.0.9");
    {
      // A nested scope with number 0 takes the prefix away for its own lifetime, so "tick" is
      // written without one.
      const DiagnosticConnectionScope none(0);
      DiagnosticLog("tick");
    }
    // The number belongs to the thread that opened the scope: this new thread has none, although
    // the outer scope is still open. The join keeps its line last and inside the capture.
    std::thread([] { DiagnosticLog("elsewhere"); }).join();
  });
  EXPECT_EQ(CurrentDiagnosticConnection(), 0u);
  const std::string prefix = "#" + std::to_string(first) + " quillgate[";
  EXPECT_TRUE(lines.starts_with(prefix)) << lines;
  // The match runs across the line break: "quillgate[" straight after "\n" proves that the
  // following line has no "#" number in front.
  EXPECT_NE(lines.find("]: refused 10.0.0.9\nquillgate["), std::string::npos) << lines;
  EXPECT_NE(lines.find("]: tick\nquillgate["), std::string::npos) << "another thread has its own" << lines;
  EXPECT_TRUE(lines.ends_with("]: elsewhere\n")) << lines;
}

TEST_F(DiagnosticLogTest, OneCallIsExactlyOneLine) {
  EnableDiagnosticLog(true);
  // A host from a browser's request may carry line breaks: they must not forge a second line.
  const std::string forged = Captured([] { DiagnosticLog("host %s", "evil\r\nquillgate[1]: fake\x7f"); });
  EXPECT_TRUE(forged.ends_with("host evil??quillgate[1]: fake?\n")) << forged;

  // The text is cut at 1000 characters and still gets its line end. The prefix does not count
  // towards the limit, hence the search for "]: " and the step of 3 past it.
  const std::string huge(5000, 'x');
  const std::string cut = Captured([&] { DiagnosticLog("%s", huge.c_str()); });
  const auto text = cut.substr(cut.find("]: ") + 3);
  EXPECT_EQ(text, std::string(1000, 'x') + "\n");
}

TEST_F(DiagnosticLogTest, LinesOfSeveralThreadsNeverInterleave) {
  EnableDiagnosticLog(true);
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  const std::string out = Captured([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // Each thread pads its lines with 300 copies of its own letter, 'a' for thread 0 up to 'h'
        // for thread 7, so text from another thread would show up in the tail.
        for (int i = 0; i < kLines; ++i) DiagnosticLog("thread %d line %d %s", t, i, std::string(300, 'a' + t).c_str());
      });
    }
    for (std::thread& thread : threads) thread.join();
  });
  std::istringstream lines(out);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    const auto at = line.find("]: thread ");
    ASSERT_NE(at, std::string::npos) << line;
    const char letter = line.back();
    // The last character says which letter the tail must consist of; a line broken into by another
    // thread fails here.
    EXPECT_EQ(line.substr(line.size() - 300), std::string(300, letter)) << line;
  }
  // 8 * 200 = 1600 lines: a lost line or two merged into one would change the count.
  EXPECT_EQ(count, kThreads * kLines);
}

// The environment switch is read once per process, so each value is tried in a fresh one.
TEST_F(DiagnosticLogTest, TheEnvironmentVariableSwitchesItOn) {
  // The "threadsafe" style runs the test binary again for each death test instead of only forking,
  // so the child has not read the switch yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* value;
    bool on;
  } cases[] = {{"1", true}, {"yes", true}, {"0", false}, {"", false}};
  for (const auto& c : cases) {
    // The child reports the state through its exit code, 3 for on and 4 for off. Its setenv never
    // reaches the parent, whose environment must stay without the variable for the other tests.
    EXPECT_EXIT(
        {
          setenv("QUILLGATE_DIAGNOSTICS", c.value, 1);
          DiagnosticLog("probe");
          std::_Exit(DiagnosticLogEnabled() ? 3 : 4);
        },
        ::testing::ExitedWithCode(c.on ? 3 : 4), c.on ? "quillgate\\[[0-9]+\\]: probe" : "")
        << "QUILLGATE_DIAGNOSTICS=\"" << c.value << "\"";
  }
}

// Codes with an errno counterpart show its name and message, a failed host lookup has words of its
// own, and an unknown code is shown as the bare number.
TEST_F(DiagnosticLogTest, SocketErrorsNameTheirErrno) {
  const struct {
    int code;
    const char* shown;
  } cases[] = {
      {WSAECONNREFUSED, "10061 (ECONNREFUSED: Connection refused)"},
      {WSAETIMEDOUT, "10060 (ETIMEDOUT: Connection timed out)"},
      {WSAEINVAL, "10022 (EINVAL: Invalid argument)"},
      {WSAHOST_NOT_FOUND, "11001 (host not found)"},
      {12345, "12345"},
  };
  for (const auto& c : cases) EXPECT_EQ(DescribeSocketError(c.code), c.shown);
}

}  // namespace
