// The Internet link: the LAN link's life, and the watchdog that closes stalled watched transfers.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/diagnostics/DiagnosticLog.h"
#include "service/gateway/InternetLink.h"
#include "service/wwwsocket/WWWSocket.h"
#include "settings/Settings.h"
#include "tests/unit/gateway/GatewayTestSupport.h"

namespace {

class InternetLinkTest : public GatewayTest {
 protected:
  // An upstream endpoint connected (blocking) to the listener.
  std::unique_ptr<WWWSocket> Connected() {
    auto socket = std::make_unique<WWWSocket>(nullptr, true);
    EXPECT_TRUE(socket->ConnectTo("127.0.0.1", "", true, origin_.Port(), 0));
    return socket;
  }

  LoopbackListener origin_;
};

TEST_F(InternetLinkTest, LanLinkComesUpOnDemandAndStaysUp) {
  InternetLink link([] { return std::size_t{1}; });
  EXPECT_FALSE(link.IsUp());
  ASSERT_TRUE(link.ConnectOnDemand());
  EXPECT_TRUE(link.IsUp());
  WriteProfileInt("Host", "disconnectSeconds", 0);
  link.CheckIdle();
  EXPECT_TRUE(link.IsUp()) << "a LAN link is never dropped for idleness";

  // Dropping waits for the open connections unless forced.
  EXPECT_FALSE(link.DropLink());
  EXPECT_TRUE(link.IsUp());
  WriteProfileInt("Host", "ForceDisconnect", 1);
  EXPECT_TRUE(link.DropLink());
  EXPECT_FALSE(link.IsUp());
}

TEST_F(InternetLinkTest, WatchdogClosesOnlyStalledWatchesOfItsOwnLink) {
  ASSERT_NE(origin_.Port(), 0);
  WriteProfileInt("Host", "timeout", 0);  // any watch that lasts is stalled
  InternetLink link([] { return std::size_t{0}; });
  InternetLink other([] { return std::size_t{0}; });
  const auto stalled = Connected();
  const auto ended = Connected();
  const auto othersOwn = Connected();
  link.BeginWatch(stalled.get());
  link.BeginWatch(ended.get());
  link.EndWatch(ended.get());
  other.BeginWatch(othersOwn.get());
  std::this_thread::sleep_for(std::chrono::milliseconds(5));

  EnableDiagnosticLog(true);
  ::testing::internal::CaptureStderr();
  link.CheckStalledTransfers();
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EnableDiagnosticLog(false);
  EXPECT_NE(logged.find("]: watchdog: closing the connection with 127.0.0.1, stalled for "), std::string::npos)
      << logged;
  EXPECT_EQ(stalled->Handle(), INVALID_SOCKET) << "the stalled transfer is closed";
  EXPECT_NE(ended->Handle(), INVALID_SOCKET) << "a watch that ended is not";
  EXPECT_NE(othersOwn->Handle(), INVALID_SOCKET) << "another link's watch is its own";

  // A second check finds nothing left to close; the watch was forgotten with the close.
  link.CheckStalledTransfers();
  other.EndWatch(othersOwn.get());
}

TEST_F(InternetLinkTest, WatchdogCloseWakesABlockedReceive) {
  ASSERT_NE(origin_.Port(), 0);
  WriteProfileInt("Host", "timeout", 0);
  InternetLink link([] { return std::size_t{0}; });
  const auto upstream = Connected();
  std::atomic<bool> watching{false};
  std::atomic<int> received{0};
  std::thread worker([&] {
    int count = 0;
    link.BeginWatch(upstream.get());
    watching = true;
    char byte;
    count = upstream->Receive(&byte, 1, 0);  // the origin never answers
    link.EndWatch(upstream.get());
    received = count;
  });
  while (!watching) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  link.CheckStalledTransfers();
  worker.join();
  EXPECT_EQ(received.load(), SOCKET_ERROR);
}

}  // namespace
