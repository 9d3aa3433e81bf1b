// The access log's lines and the file they go to: whole lines under concurrent writers, a file
// moved away (logrotate) followed by the name, and a full disk counted instead of waited for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/logfile/AppendFile.h"
#include "service/accesslog/AccessLog.h"

namespace fs = std::filesystem;

namespace {

AccessRecord Get() {
  AccessRecord r;
  r.startMs = 1766112000123;
  r.durationMs = 45;
  r.client = "192.168.1.23";
  r.bytes = 1234;
  r.method = "GET";
  r.url = "http://example.org/index.html";
  r.outcome = ServerAnswer(Result::kMiss, 200, "text/html; charset=utf-8", false, "example.org");
  return r;
}

std::vector<std::string> Lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("qg-accesslog-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
};

TEST(AccessLine, SquidNativeFields) {
  EXPECT_EQ(FormatAccessLine(Get()),
            "1766112000.123     45 192.168.1.23 TCP_MISS/200 1234 GET http://example.org/index.html - "
            "DIRECT/example.org text/html\n");
  AccessRecord tunnel = Get();
  tunnel.outcome = ServerAnswer(Result::kTunnel, 200, "", false, "example.org");
  tunnel.method = "CONNECT";
  tunnel.url = "example.org:443";
  tunnel.durationMs = 1234567;
  EXPECT_EQ(FormatAccessLine(tunnel),
            "1766112000.123 1234567 192.168.1.23 TCP_TUNNEL/200 1234 CONNECT example.org:443 - DIRECT/example.org -\n");
  // Nothing from outside may split a field or a line.
  AccessRecord odd = Get();
  odd.url = "http://example.org/a b\r\nc";
  odd.method = "";
  odd.outcome = Outcome{};
  odd.outcome.contentType = MediaType(" text/html ; charset=utf-8");
  EXPECT_EQ(FormatAccessLine(odd),
            "1766112000.123     45 192.168.1.23 NONE/000 1234 - http://example.org/a%20b%0D%0Ac - HIER_NONE/- "
            "text/html\n");
  // Milliseconds and statuses keep their leading zeros.
  AccessRecord early = Get();
  early.startMs = 1766112000007;
  early.durationMs = 0;
  early.outcome.status = 7;
  EXPECT_EQ(FormatAccessLine(early),
            "1766112000.007      0 192.168.1.23 TCP_MISS/007 1234 GET http://example.org/index.html - "
            "DIRECT/example.org text/html\n");
  EXPECT_EQ(MediaType(""), "-");
  EXPECT_EQ(MediaType("multipart/x y"), "multipart/x_y");
}

TEST_F(TempFolder, LinesStayWholeUnderManyWriters) {
  AppendFile file;
  const std::string path = (folder_ / "log" / "access.log").string();  // the folder is made
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) file.Append(path, std::string(100 + t, 'a' + t) + "\n");
    });
  for (auto& w : writers) w.join();
  const auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 4000u);
  for (const std::string& line : lines) EXPECT_EQ(line, std::string(line.size(), line[0]));
  EXPECT_EQ(file.LostLines(), 0u);
}

TEST_F(TempFolder, FollowsTheNameWhenTheFileIsMovedOrRemoved) {
  AppendFile file;
  const fs::path path = folder_ / "access.log";
  ASSERT_TRUE(file.Append(path.string(), "one\n"));
  fs::rename(path, folder_ / "access.log.1");
  // A line right after the move may still land in the moved file; none is lost.
  ASSERT_TRUE(file.Append(path.string(), "two\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(file.Append(path.string(), "three\n"));
  auto moved = Lines(folder_ / "access.log.1");
  auto current = Lines(path);
  moved.insert(moved.end(), current.begin(), current.end());
  EXPECT_EQ(moved, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(current.back(), "three");

  fs::remove(path);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(file.Append(path.string(), "four\n"));
  EXPECT_EQ(Lines(path), std::vector<std::string>{"four"});
}

// The log as workers use it: each thread hands its lines to the one writer. Every line lands
// whole, once, also the lines of threads that ended before the writer took them; a line that
// cannot be written counts as one lost line, however the writer grouped it.
TEST_F(TempFolder, EveryThreadsLinesReachTheFileWholeThroughTheWriter) {
  const std::string path = (folder_ / "access.log").string();
  AccessLog log;
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t)
    workers.emplace_back([&, t] {
      AccessRecord r = Get();
      r.client = "10.0.0." + std::to_string(t);
      for (int i = 0; i < 500; ++i) {
        r.bytes = i;
        log.Write(r, path);
      }
    });
  for (auto& w : workers) w.join();  // every thread has ended before the writer is asked
  log.Flush();
  const auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 4000u);
  std::set<std::string> expected;
  for (int t = 0; t < 8; ++t) {
    AccessRecord r = Get();
    r.client = "10.0.0." + std::to_string(t);
    for (int i = 0; i < 500; ++i) {
      r.bytes = i;
      const std::string line = FormatAccessLine(r);
      expected.insert(line.substr(0, line.size() - 1));
    }
  }
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected);
  EXPECT_EQ(log.LostLines(), 0u);

  // Lines given after a Flush, and a log that ends, still write them all.
  {
    AccessLog later;
    for (int i = 0; i < 10; ++i) later.Write(Get(), path);
  }
  EXPECT_EQ(Lines(path).size(), 4010u);

  AccessLog full;
  for (int i = 0; i < 3; ++i) full.Write(Get(), "/dev/full");
  full.Flush();
  EXPECT_EQ(full.LostLines(), 3u);
  EXPECT_EQ(full.LastError(), "No space left on device");
}

TEST(AppendFileFull, ALineThatCannotBeWrittenIsCountedNotWaitedFor) {
  AppendFile file;
  EXPECT_FALSE(file.Append("/dev/full", "lost\n"));
  EXPECT_FALSE(file.Append("/dev/full", "lost\n"));
  EXPECT_EQ(file.LostLines(), 2u);
  EXPECT_EQ(file.LastError(), "No space left on device");
}

}  // namespace
