// The desktop calls of the gateway program: the window system is loaded only with a display,
// and once open its event loop serves the message loop (timers, posted tasks, sockets, the quit).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/msgloop/MessageLoop.h"
#include "platform/ui/Shell.h"

namespace {

bool QtMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libQt6") != std::string::npos) return true;
  }
  return false;
}

// A listening socket on the loopback whose accepts the message loop reports.
class Listener : public SocketNotify {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 4);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() override { close(fd_); }
  void OnAccept(int) override {
    const int peer = accept(fd_, nullptr, nullptr);
    if (peer >= 0) close(peer);
    ++accepted;
  }
  int fd_ = -1;
  int port_ = 0;
  int accepted = 0;
};

void ConnectTo(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  close(s);
}

// Runs first in its process: nothing has opened the window system yet.
TEST(WindowSystem, WithoutDisplayNothingIsLoaded) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  EXPECT_FALSE(OpenWindowSystem());
  EXPECT_FALSE(WindowSystemOpen());
  EXPECT_FALSE(NotifyAreaAvailable());
  EXPECT_EQ(LoadIcon(130), nullptr);
  NOTIFYICONDATA data;
  EXPECT_EQ(Shell_NotifyIcon(NIM_ADD, &data), 0);
  EXPECT_FALSE(QtMapped());
  // Without a window system the loop is the message loop alone.
  MessageLoop& loop = MessageLoop::Current();
  loop.Post([&loop] { loop.PostQuitMessage(3); });
  EXPECT_EQ(RunWindowSystemLoop(loop), 3);
}

TEST(WindowSystem, ItsLoopServesTimersTasksSocketsAndTheQuit) {
  setenv("DISPLAY", ":unreachable", 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ASSERT_TRUE(OpenWindowSystem());
  EXPECT_TRUE(QtMapped());
  // The off-screen platform has no notification area.
  EXPECT_FALSE(NotifyAreaAvailable());

  MessageLoop& loop = MessageLoop::Current();
  Listener listener;
  loop.AttachSocket(listener.fd_, &listener);
  ASSERT_TRUE(loop.SelectSocketEvents(listener.fd_, FD_ACCEPT));

  int ticks = 0;
  std::atomic<bool> taskRan{false};
  std::thread poster;
  loop.SetTimer(7, 20, [&](UINT) {
    if (++ticks == 1) {
      // Work that arrives from other threads while the window system waits.
      poster = std::thread([&loop, &taskRan, port = listener.port_] {
        ConnectTo(port);
        loop.Post([&taskRan] { taskRan = true; });
      });
    }
    if (ticks >= 3 && taskRan && listener.accepted == 1) loop.PostQuitMessage(42);
    if (ticks > 500) loop.PostQuitMessage(-1);
  });
  EXPECT_EQ(RunWindowSystemLoop(loop), 42);
  poster.join();
  loop.KillTimer(7);
  loop.DetachSocket(listener.fd_);
  EXPECT_GE(ticks, 3);
  CloseWindowSystem();
  EXPECT_FALSE(WindowSystemOpen());
}

// The display named cannot be reached: the program goes on without window system, and the
// toolkit neither ends the process nor is left open.
TEST(WindowSystem, AnUnreachableDisplayOpensNothing) {
  setenv("DISPLAY", ":9999", 1);
  unsetenv("QT_QPA_PLATFORM");
  EXPECT_FALSE(OpenWindowSystem());
  EXPECT_FALSE(WindowSystemOpen());
}

}  // namespace
