// The pieces of the administration interpreter, the run mode and the icon animation that need
// no socket and no message loop.
#include <string>
#include <vector>

#include "platform/service/Version.h"
#include "service/adminsocket/QGAdminSocket.h"
#include "service/app/CQGSvcApp.h"
#include "service/mainframe/CMainFrame.h"
#include "settings/Settings.h"
#include "tests/unit/gateway/GatewayTestSupport.h"

namespace {

struct PeerCase {
  const char* address;
  const char* permitted;
  bool allowed;
};

TEST(AdminPeer, PermittedPeerTable) {
  const PeerCase cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"192.168.0.5", "127.0.0.1", false},
      {"192.168.0.5", "10.0.0.1; 192.168.0.1-192.168.0.9", true},
      {"192.168.0.1", "192.168.0.1-192.168.0.9", true},
      {"192.168.0.9", "192.168.0.1-192.168.0.9", true},
      {"192.168.0.10", "192.168.0.1-192.168.0.9", false},
      {"192.168.0.0", "192.168.0.1-192.168.0.9", false},
      {"10.0.0.3", " 127.0.0.1 ; 10.0.0.1 - 10.0.0.5 ", true},
      {"200.0.0.1", "100.0.0.0-250.0.0.0", true},
      {"10.0.0.3", "10.0.0.5-10.0.0.1", false},
      {"1.2.3.4", "garbage;1.2.3.4.5;;1.2.3.4", true},
      {"1.2.3.4", "1.2.3.4.5", false},
      {"1.2.3.4", "1.2.3", false},
      {"1.2.3.4", "1.2.3.260", false},
      {"127.0.0.1", "", false},
      {"", "127.0.0.1", false},
      {"127.0.0.1x", "127.0.0.1", false},
      {"300.0.0.1", "44.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QGAdminSocket::IsPermittedPeer(c.address, c.permitted), c.allowed)
        << "'" << c.address << "' in '" << c.permitted << "'";
  }
}

TEST(ServiceModeDecision, NtFamilyWithDashS) {
  // Service mode needs all three: the NT platform, major version 3 or later, and an argument that
  // is exactly -s in either case. A trailing blank or a second dash is enough to refuse it.
  const struct {
    DWORD platformId;
    DWORD major;
    const char* argument;
    bool service;
  } cases[] = {
      {VER_PLATFORM_WIN32_NT, 4, "-s", true},       {VER_PLATFORM_WIN32_NT, 4, "-S", true},
      {VER_PLATFORM_WIN32_NT, 3, "-s", true},       {VER_PLATFORM_WIN32_NT, 10, "-s", true},
      {VER_PLATFORM_WIN32_NT, 2, "-s", false},      {VER_PLATFORM_WIN32_NT, 4, "", false},
      {VER_PLATFORM_WIN32_NT, 4, "-x", false},      {VER_PLATFORM_WIN32_NT, 4, "s", false},
      {VER_PLATFORM_WIN32_NT, 4, "-s ", false},     {VER_PLATFORM_WIN32_NT, 4, "--s", false},
      {VER_PLATFORM_WIN32_WINDOWS, 4, "-s", false}, {VER_PLATFORM_WIN32s, 4, "-s", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CQGSvcApp::DecideServiceMode(c.platformId, c.major, c.argument), c.service)
        << c.platformId << " " << c.major << " '" << c.argument << "'";
  }
}

TEST(IconAnimation, TurnsWhileDownAndBlinksWhileUp) {
  // Icon 131 appears on the first tick only. After it 132, 133, 134 and 138 repeat, so tick 6
  // shows 132 again and tick 9 shows 138.
  const int down[] = {131, 132, 133, 134, 138, 132, 133, 134, 138};
  for (int tick = 1; tick <= 9; ++tick) EXPECT_EQ(CMainFrame::AnimationIcon(tick, false), down[tick - 1]) << tick;
  for (int tick = 1; tick <= 4; ++tick) {
    EXPECT_EQ(CMainFrame::AnimationIcon(tick, true), tick % 2 == 0 ? 135 : 136) << tick;
  }
}

// The timer handler drives the gateway and the animation: the first tick creates the gateway
// object; Pause shows the grey icon and stops the gateway work.
TEST_F(GatewayTest, TimerTicksAnimateAndPauseShowsGrey) {
  // The first tick creates the gateway, so the ports must be set to 0 before it; fixed ports could
  // already be taken on the machine running the test.
  WriteProfileInt("Connection", "wwwClientPort", 0);
  WriteProfileInt("Administration", "serverPort", 0);
  // The frame is given a pointer to this host, so the inner block ends the frame's life before
  // Delete is called.
  GatewayHost gateway;
  {
    CMainFrame frame(&gateway);
    std::vector<int> shown;
    // The sink records each icon as it is shown, so the comparison below checks their order and
    // that five ticks showed exactly five.
    frame.SetIconSink([&shown](int icon) { shown.push_back(icon); });
    EXPECT_EQ(gateway.Gateway(), nullptr);
    for (int i = 0; i < 5; ++i) frame.OnTimer(CMainFrame::kTimerId);
    EXPECT_NE(gateway.Gateway(), nullptr);
    EXPECT_EQ(shown, (std::vector<int>{131, 132, 133, 134, 138}));
    frame.OnTimer(CMainFrame::kTimerId + 1);  // another timer: nothing
    EXPECT_EQ(frame.TickCount(), 5);

    frame.TogglePause();
    EXPECT_TRUE(frame.IsPaused());
    EXPECT_EQ(frame.CurrentIcon(), CMainFrame::kIconPaused);
    frame.TogglePause();
    EXPECT_FALSE(frame.IsPaused());
    // No tick came during the pause, so the count is still 5 and the icon is the fifth of the
    // sequence, 138, not the next one.
    EXPECT_EQ(frame.CurrentIcon(), 138) << "Continue updates the animation at once";
  }
  gateway.Delete();
}

}  // namespace
