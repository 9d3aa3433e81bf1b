// The Internet link: the LAN link's life, and the watchdog that closes stalled watched transfers.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/diagnostics/DiagnosticLog.h"
#include "platform/protect/Protect.h"
#include "service/gateway/InternetLink.h"
#include "service/gateway/OpenConnections.h"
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

  // Nothing accepts or answers here: connections complete in the backlog of 5, which is enough for
  // the four that the watchdog test holds open at once.
  LoopbackListener origin_;
  // The table whose sockets the link's watchdog watches.
  OpenConnections listed_;
};

TEST_F(InternetLinkTest, LanLinkComesUpOnDemandAndStaysUp) {
  // The callback reports how many connections are open. A constant 1 is what makes the unforced
  // DropLink below refuse.
  InternetLink link([] { return std::size_t{1}; }, listed_);
  EXPECT_FALSE(link.IsUp());
  ASSERT_TRUE(link.ConnectOnDemand());
  EXPECT_TRUE(link.IsUp());
  WriteProfileInt("Host", "disconnectSeconds", 0);
  link.CheckIdle();
  EXPECT_TRUE(link.IsUp()) << "a LAN link is never dropped for idleness";

  // Dropping waits for the open connections unless forced.
  EXPECT_FALSE(link.DropLink());
  EXPECT_TRUE(link.IsUp());
  // The link already exists when this is written, so the setting must be read at the time of the
  // drop. The callback still reports one open connection, and forcing overrides it.
  WriteProfileInt("Host", "ForceDisconnect", 1);
  EXPECT_TRUE(link.DropLink());
  EXPECT_FALSE(link.IsUp());
}

TEST_F(InternetLinkTest, WatchdogClosesOnlyStalledWatchesOfItsOwnLink) {
  ASSERT_NE(origin_.Port(), 0);
  WriteProfileInt("Host", "timeout", 0);  // any watch that lasts is stalled
  InternetLink link([] { return std::size_t{0}; }, listed_);
  OpenConnections othersListed;
  InternetLink other([] { return std::size_t{0}; }, othersListed);
  // Each of the other three sockets differs from the stalled one in a single respect: its watch
  // has ended, it belongs to another link and table, or it is in no table. Only a socket that is
  // both listed and still watched may be closed.
  const auto stalled = Connected();
  const auto ended = Connected();
  const auto othersOwn = Connected();
  const auto unlisted = Connected();
  ASSERT_TRUE(listed_.AddUpstream(stalled.get()));
  ASSERT_TRUE(listed_.AddUpstream(ended.get()));
  ASSERT_TRUE(othersListed.AddUpstream(othersOwn.get()));
  link.BeginWatch(stalled.get());
  link.BeginWatch(ended.get());
  link.EndWatch(ended.get());
  other.BeginWatch(othersOwn.get());
  link.BeginWatch(unlisted.get());
  // With a timeout of 0 seconds a watch only has to last some measurable time, so a few
  // milliseconds make the remaining watches stalled.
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
  EXPECT_NE(unlisted->Handle(), INVALID_SOCKET) << "a link watches only the sockets of its table";
  // Zero means that no watch is running; the other link's watch must still show its start.
  EXPECT_EQ(stalled->WatchedSince(), 0u) << "the watch was forgotten with the close";
  EXPECT_NE(othersOwn->WatchedSince(), 0u);

  // A second check finds nothing left to close (and says nothing).
  EnableDiagnosticLog(true);
  ::testing::internal::CaptureStderr();
  link.CheckStalledTransfers();
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("watchdog"), std::string::npos);
  EnableDiagnosticLog(false);
  other.EndWatch(othersOwn.get());
  // The tables were given bare pointers to sockets owned by this test, so the entries are taken
  // out before the sockets are destroyed.
  for (CSTSocket* socket : {stalled.get(), ended.get()}) listed_.Remove(socket);
  othersListed.Remove(othersOwn.get());
}

TEST_F(InternetLinkTest, WatchdogCloseWakesABlockedReceive) {
  ASSERT_NE(origin_.Port(), 0);
  WriteProfileInt("Host", "timeout", 0);
  InternetLink link([] { return std::size_t{0}; }, listed_);
  const auto upstream = Connected();
  ASSERT_TRUE(listed_.AddUpstream(upstream.get()));
  // Set by the worker only after BeginWatch, so the main thread cannot run its check before there
  // is a watch to find.
  std::atomic<bool> watching{false};
  std::atomic<int> received{0};
  std::thread worker([&] {
    int count = 0;
    link.BeginWatch(upstream.get());
    watching = true;
    char byte;
    // Only the watchdog's close can end this call. If the close did not wake it, the join below
    // would wait forever.
    count = upstream->Receive(&byte, 1, 0);  // the origin never answers
    link.EndWatch(upstream.get());
    received = count;
  });
  while (!watching) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Gives the worker time to enter Receive, and the watch time to outlast the zero timeout.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  link.CheckStalledTransfers();
  worker.join();
  EXPECT_EQ(received.load(), SOCKET_ERROR);
  listed_.Remove(upstream.get());
}

// The link belongs to the gateway's thread: in debug and sanitizer builds a call from another
// thread ends the program at once, naming the call.
TEST_F(InternetLinkTest, ACallFromAnotherThreadIsCaughtWhereChecksAreOn) {
  if (!kThreadChecks) GTEST_SKIP() << "a release build has no thread checks";
  // In this style the death test runs the test program afresh instead of continuing in a forked
  // copy, which matters because the statement under test starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  InternetLink link([] { return std::size_t{0}; }, listed_);
  // The failing call happens in the child process, so the link in this process is untouched and
  // can be used again below.
  EXPECT_DEATH(std::thread([&link] { link.CheckIdle(); }).join(), "CheckIdle.*off its owner's thread");
  link.CheckIdle();  // its own thread
}

// A sealed password that cannot be opened is never dialled with: the link stays down, and the
// event (once, not once a browser) and the diagnostic line name the key file and the reason.
TEST_F(InternetLinkTest, UnopenablePasswordIsReportedAndNotDialled) {
  const std::string events = (TestRoot() / "events.log").string();
  setenv("QUILLGATE_EVENTLOG", events.c_str(), 1);
  WriteProfileInt("Connection", "connectionType", 1);
  WriteProfileString("Host", "dialUpService", "Office");
  // Sealed under the machine key as it now stands, so this must come before the loop overwrites
  // the key file.
  const std::string sealed = ProtectSecret("the secret");
  ASSERT_FALSE(sealed.empty());
  WriteProfileString("Host", "loginPassword", sealed);
  struct Case {
    const char* key;  // the machine key's new bytes
    const char* reason;
  };
  // Each case spoils the key in its own way. "short" has 5 bytes and is rejected for its length,
  // the number that the message repeats. The second has 32 bytes and is accepted as a key, but it
  // is not the one the password was sealed with.
  const Case cases[] = {
      {"short", "cannot be read: shorter than a key (5 bytes)"},
      {"0123456789abcdef0123456789abcdef", "does not open it (sealed under another key)"},
  };
  for (const Case& c : cases) {
    // The temporary stream is closed at the end of this statement, so the new key is in the file
    // before the link is made.
    std::ofstream(MachineKeyFile(), std::ios::binary | std::ios::trunc) << c.key;
    InternetLink link([] { return std::size_t{0}; }, listed_);
    EnableDiagnosticLog(true);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(link.ConnectOnDemand());
    // The second attempt must fail like the first, but without adding another event.
    EXPECT_FALSE(link.ConnectOnDemand());
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EnableDiagnosticLog(false);
    EXPECT_FALSE(link.IsUp());
    EXPECT_NE(logged.find("Host\\loginPassword cannot be used: the machine key " + MachineKeyFile()), std::string::npos)
        << logged;
    EXPECT_NE(logged.find(c.reason), std::string::npos) << logged;
  }
  std::ifstream in(events);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unsetenv("QUILLGATE_EVENTLOG");
  // An event line carries its type, the source with its number, and the text, separated by tabs.
  // Both cases share this beginning and differ only in the reason that follows.
  const std::string first = "ERROR\tQuillgate error: 86\tdial-up password: the machine key " + MachineKeyFile();
  EXPECT_NE(text.find(first + " cannot be read: shorter than a key"), std::string::npos) << text;
  EXPECT_NE(text.find(first + " does not open it (sealed under another key)"), std::string::npos) << text;
  // Two cases with two attempts each make four refusals, but only two lines in the event file.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << "each problem is reported once:\n" << text;
}

}  // namespace
