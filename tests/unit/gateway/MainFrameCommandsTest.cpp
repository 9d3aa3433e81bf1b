// The main window's message map for the notification-area icon: the command range 32771-32791
// reaches the icon's handler by index (Open, Pause/Continue, Shutdown), ids outside it do not,
// and without a display no icon is made while the timer still drives the gateway.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/msgloop/MessageLoop.h"
#include "service/mainframe/CMainFrame.h"
#include "settings/Settings.h"
#include "tests/unit/gateway/GatewayTestSupport.h"

namespace fs = std::filesystem;

namespace {

void Command(CMainFrame& frame, UINT id) { frame.OnMessage(WM_COMMAND, id, 0); }

TEST_F(GatewayTest, CommandRangeReachesTheIconHandlerByIndex) {
  CMainFrame frame;
  struct Case {
    UINT id;
    bool toggles;
  };
  // 32772 is index 1 (Pause); ids outside the range, and unused indices, change nothing.
  const Case cases[] = {{32772, true}, {32770, false}, {32792, false}, {32790, false}, {32774, false}};
  for (const Case& c : cases) {
    const bool before = frame.IsPaused();
    Command(frame, c.id);
    EXPECT_EQ(frame.IsPaused(), c.toggles ? !before : before) << c.id;
  }
  EXPECT_TRUE(frame.IsPaused());
  EXPECT_EQ(frame.CurrentIcon(), CMainFrame::kIconPaused);
  Command(frame, 32772);  // Continue
  EXPECT_FALSE(frame.IsPaused());
}

TEST_F(GatewayTest, OpenStartsTheSettingsProgramOfSetupDirectory) {
  const fs::path folder = fs::temp_directory_path() / ("qg-setup-" + std::to_string(getpid()));
  fs::create_directories(folder);
  const fs::path record = folder / "started";
  std::ofstream(folder / "QGAdmin") << "#!/bin/sh\npwd > '" << record.string() << ".tmp' && mv '" << record.string()
                                    << ".tmp' '" << record.string() << "'\n";
  fs::permissions(folder / "QGAdmin", fs::perms::owner_all);
  WriteProfileString("Setup", "Directory", folder.string());

  CMainFrame frame;
  Command(frame, 32771);
  for (int i = 0; i < 300 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string started;
  std::getline(std::ifstream(record), started);
  EXPECT_EQ(fs::path(started), folder);
  fs::remove_all(folder);

  // A folder without the program: nothing is started and nothing is said.
  WriteProfileString("Setup", "Directory", (folder / "gone").string());
  Command(frame, 32771);
  EXPECT_FALSE(frame.IsPaused());
}

TEST_F(GatewayTest, ShutdownEndsTheMessageLoopWithCodeZero) {
  CMainFrame frame;
  MessageLoop& loop = MessageLoop::Current();
  loop.PostQuitMessage(5);  // an earlier quit's code must not be what the program ends with
  EXPECT_FALSE(loop.PumpMessage());
  Command(frame, 32773);
  EXPECT_TRUE(loop.PeekMessage());
  EXPECT_FALSE(loop.PumpMessage());
  EXPECT_EQ(loop.QuitCode(), 0);
}

TEST_F(GatewayTest, NoIconWithoutDisplayOrWhenShowIconIsZero) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  for (const int show : {0, 1}) {
    WriteProfileInt("Service", "showIcon", show);
    GatewayHost gateway;
    CMainFrame frame(&gateway);
    EXPECT_FALSE(frame.CreateTrayIcon()) << show;
    EXPECT_FALSE(frame.HasTrayIcon());
    // The timer's ticks still animate (for nobody) and drive the gateway.
    WriteProfileInt("Connection", "wwwClientPort", 0);
    WriteProfileInt("Administration", "serverPort", 0);
    frame.OnTimer(CMainFrame::kTimerId);
    EXPECT_NE(gateway.Gateway(), nullptr);
    EXPECT_EQ(frame.CurrentIcon(), CMainFrame::kIconFirstTick);
  }
}

}  // namespace
