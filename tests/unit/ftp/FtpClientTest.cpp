// The FTP client against a real pyftpdlib server, started on a free loopback port with an
// anonymous read-only root this test fills.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/ftp/FtpConnection.h"
#include "platform/ftp/FtpFileFind.h"
#include "platform/msgloop/AbortToken.h"

namespace {

namespace fs = std::filesystem;

unsigned FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool Listening(unsigned port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

void WriteFile(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

class FtpClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / ("qg-ftp-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "pub" / "sub");
    fs::create_directories(root_ / "pub" / "one");
    WriteFile(root_ / "pub" / "a.txt", "hello\n");
    WriteFile(root_ / "pub" / "lines.txt", "one\ntwo\n\nfour\n");
    WriteFile(root_ / "pub" / "one" / "only.bin", "x");
    std::mt19937 random(7);
    binary_.resize(300 * 1024 + 17);
    for (char& c : binary_) c = static_cast<char>(random());
    WriteFile(root_ / "pub" / "data.bin", binary_);

    port_ = FreePort();
    const std::string portText = std::to_string(port_);
    const std::string rootText = root_.string();
    std::vector<const char*> argv = {"/usr/bin/python3", "-m", "pyftpdlib",      "-i",   "127.0.0.1", "-p",
                                     portText.c_str(),   "-d", rootText.c_str(), nullptr};
    server_ = ::fork();
    if (server_ == 0) {
      // The server never outlives this test, even one that aborts, and holds none of its pipes.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
      ::execv(argv[0], const_cast<char**>(argv.data()));
      ::_exit(127);
    }
    for (int i = 0; i < 100 && !Listening(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  static void TearDownTestSuite() {
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      ::waitpid(server_, nullptr, 0);
    }
    fs::remove_all(root_);
  }

  void SetUp() override {
    ASSERT_TRUE(Listening(port_)) << "pyftpdlib did not start";
    connection_ = FtpConnection::Open("127.0.0.1", "anonymous", "relay@", port_, false);
    ASSERT_NE(connection_, nullptr);
  }

  std::string Download(std::string_view name, int* reads = nullptr) {
    auto file = connection_->OpenFile(name);
    if (!file) return "<none>";
    std::string bytes;
    char buffer[4096];
    int count = 0;
    while ((count = file->Read(buffer, sizeof buffer)) > 0) {
      bytes.append(buffer, static_cast<std::size_t>(count));
      if (reads != nullptr) ++*reads;
    }
    return count == 0 ? bytes : "<failed>";
  }

  static inline fs::path root_;
  static inline std::string binary_;
  static inline unsigned port_ = 0;
  static inline pid_t server_ = 0;
  std::unique_ptr<FtpConnection> connection_;
};

TEST_F(FtpClient, FailedChangeOfDirectoryKeepsTheCurrentOne) {
  std::string directory;
  ASSERT_TRUE(connection_->SetCurrentDirectory("/pub"));
  EXPECT_FALSE(connection_->SetCurrentDirectory("/no/such/place"));
  ASSERT_TRUE(connection_->GetCurrentDirectory(directory));
  EXPECT_EQ(directory, "/pub");
  EXPECT_EQ(Download("a.txt"), "hello\n");
}

TEST_F(FtpClient, FindGivesNameUrlSizeAndDirectoryFlag) {
  connection_->SetCurrentDirectory("/pub");
  FtpFileFind find(*connection_);
  ASSERT_TRUE(find.FindFile(""));
  std::map<std::string, std::tuple<std::string, std::int64_t, bool>> seen;
  while (find.FindNextFile()) {
    seen[find.GetFileName()] = {find.GetFileURL(), find.GetLength(), find.IsDirectory()};
    EXPECT_GT(find.GetLastWriteTime(), 1700000000);
  }
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen["a.txt"], std::make_tuple(std::string("ftp://127.0.0.1/pub/a.txt"), std::int64_t{6}, false));
  EXPECT_EQ(std::get<2>(seen["sub"]), true);
  EXPECT_EQ(std::get<0>(seen["one"]), "ftp://127.0.0.1/pub/one");

  // A file name finds that one file; an unknown name finds nothing and leaves the connection up.
  ASSERT_TRUE(find.FindFile("a.txt"));
  ASSERT_TRUE(find.FindNextFile());
  EXPECT_EQ(find.GetFileURL(), "ftp://127.0.0.1/pub/a.txt");
  EXPECT_FALSE(find.FindNextFile());
  EXPECT_FALSE(find.FindFile("missing.txt"));
  EXPECT_FALSE(connection_->IsBroken());
  // The root's entries carry a single slash.
  connection_->SetCurrentDirectory("/");
  ASSERT_TRUE(find.FindFile(""));
  ASSERT_TRUE(find.FindNextFile());
  EXPECT_EQ(find.GetFileURL(), "ftp://127.0.0.1/pub");
}

TEST_F(FtpClient, DownloadsBinaryFilesWholeAndIntact) {
  connection_->SetCurrentDirectory("/pub");
  {
    auto file = connection_->OpenFile("data.bin");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->GetLength(), static_cast<std::int64_t>(binary_.size()));
  }
  int reads = 0;
  EXPECT_EQ(Download("data.bin", &reads), binary_);
  EXPECT_GE(reads, static_cast<int>(binary_.size() / 4096));
  // A file left half read and an unknown name both leave the connection usable.
  {
    auto file = connection_->OpenFile("data.bin");
    char buffer[4096];
    ASSERT_GT(file->Read(buffer, sizeof buffer), 0);
  }
  EXPECT_EQ(Download("missing.bin"), "<none>");
  EXPECT_EQ(Download("a.txt"), "hello\n");
}

// A text transfer: the server sends the lines with CR LF ends, and no length is claimed for it
// (the stored size is not what comes over). The files opened after it are text too.
TEST_F(FtpClient, AsciiTransferGivesCrLfLines) {
  connection_->SetCurrentDirectory("/pub");
  connection_->SetTransferType(FtpTransferType::kAscii);
  {
    auto file = connection_->OpenFile("lines.txt");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->GetLength(), 0);
  }
  EXPECT_EQ(Download("lines.txt"), "one\r\ntwo\r\n\r\nfour\r\n");
  connection_->SetTransferType(FtpTransferType::kBinary);
  EXPECT_EQ(Download("lines.txt"), "one\ntwo\n\nfour\n");
}

// The server's refusal stays readable after a failed open: 550 for a name it does not know.
TEST_F(FtpClient, LastReplyTellsAnUnknownName) {
  EXPECT_FALSE(connection_->SetCurrentDirectory("/pub/missing"));
  EXPECT_EQ(connection_->LastReplyCode(), 550);
  ASSERT_TRUE(connection_->SetCurrentDirectory("/pub"));
  EXPECT_EQ(connection_->LastReplyCode(), 250);
  EXPECT_EQ(Download("missing.txt"), "<none>");
  EXPECT_EQ(connection_->LastReplyCode(), 550);
  EXPECT_FALSE(connection_->IsBroken());
}

TEST_F(FtpClient, ArgumentsWithLineBreaksAreNeverSent) {
  connection_->SetCurrentDirectory("/pub");
  for (const std::string_view name :
       {std::string_view("a.txt\r\nCWD /"), std::string_view("a.txt\nRETR a.txt"), std::string_view("a.txt\0x", 7)}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(connection_->OpenFile(name), nullptr);
    FtpFileFind find(*connection_);
    EXPECT_FALSE(find.FindFile(name));
    EXPECT_FALSE(connection_->SetCurrentDirectory(name));
  }
  std::string directory;
  ASSERT_TRUE(connection_->GetCurrentDirectory(directory));
  EXPECT_EQ(directory, "/pub");
  EXPECT_FALSE(connection_->IsBroken());
}

TEST(FtpClientOpen, FailsWithoutServerOrLogin) {
  EXPECT_EQ(FtpConnection::Open("127.0.0.1", "anonymous", "relay@", FreePort(), false), nullptr);
  EXPECT_EQ(FtpConnection::Open("", "anonymous", "relay@", 21, false), nullptr);
}

TEST_F(FtpClient, RefusedLoginGivesNoConnection) {
  EXPECT_EQ(FtpConnection::Open("127.0.0.1", "someone", "secret", port_, false), nullptr);
  EXPECT_EQ(FtpConnection::Open("127.0.0.1", "anonymous", "relay@", port_, true), nullptr);  // passive: not offered
}

// A gateway's end ends the waits of its own FTP connections only: a login waiting for a silent
// server returns once its token fires, a later one on that token fails at once, and one that
// takes another token (the next gateway's) still logs in and works.
TEST_F(FtpClient, AnAbortEndsTheWaitsOfItsOwnTokenOnly) {
  // Connections wait in the backlog of a listener that never greets them.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const unsigned silentPort = ntohs(address.sin_port);

  AbortToken ending;
  std::future<bool> waiting = std::async(std::launch::async, [&] {
    return FtpConnection::Open("127.0.0.1", "anonymous", "relay@", silentPort, false, &ending) != nullptr;
  });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "no greeting came";
  ending.Fire();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(50)), std::future_status::ready) << "the abort ended no wait";
  EXPECT_FALSE(waiting.get());
  EXPECT_EQ(FtpConnection::Open("127.0.0.1", "anonymous", "relay@", port_, false, &ending), nullptr);

  AbortToken next;
  auto connection = FtpConnection::Open("127.0.0.1", "anonymous", "relay@", port_, false, &next);
  ASSERT_NE(connection, nullptr);
  std::string directory;
  EXPECT_TRUE(connection->GetCurrentDirectory(directory));
  ::close(silent);
}

}  // namespace
