// The table of open connections with real accepted connections: the limits hold for accepts made
// at once on many threads, a cap counts connections still open at the browser's end, the oldest
// connection reading its head makes room, the status page sees the connections in accept order,
// and the end closes everything and refuses what comes after.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/CSTSocket.h"
#include "net/SocketOwner.h"
#include "service/gateway/OpenConnections.h"

namespace {

using Admission = OpenConnections::Admission;

// Admits the connections its listener accepts into its table, as the gateway does.
class TableOwner : public SocketOwner {
 public:
  std::unique_ptr<CSTSocket> NewConnection(bool perConnectionThread) override {
    return std::make_unique<CSTSocket>(this, perConnectionThread);
  }
  void AddConnection(CSTSocket* socket) override { table.AddBrowser(socket); }
  bool AdmitConnection(CSTSocket* socket) override {
    const Admission admission = table.AdmitBrowser(socket, limits);
    ++admissions[static_cast<int>(admission)];
    return admission == Admission::kAdmitted;
  }
  void RemoveConnection(CSTSocket* socket) override { table.CloseAndRemove(socket); }
  void BeginWatch(CSTSocket*) override {}
  void EndWatch(CSTSocket*) override {}
  void ForgetSocket(CSTSocket* socket) override { table.Remove(socket); }

  int Count(Admission admission) const { return admissions[static_cast<int>(admission)].load(); }

  OpenConnections table;
  OpenConnections::BrowserLimits limits{.total = 1000, .perMachine = 1000, .roomAfterMs = 60000};
  std::atomic<int> admissions[4] = {};
};

// A listener whose accepts the test makes itself, each admitted by the owner, and the browsers'
// ends of the connections.
class OpenConnectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = std::make_unique<CSTSocket>(&owner_, true);
    ASSERT_TRUE(listener_->OpenListener("127.0.0.1"));
    ASSERT_TRUE(listener_->AcceptOnServingThreads());
    SocketAddress local;
    ASSERT_TRUE(listener_->GetSockName(local));
    port_ = local.port;
  }
  void TearDown() override {
    accepted_.clear();  // before the table goes
    for (const int fd : browsers_) close(fd);
  }

  // A browser connects; its end is kept.
  int Connect() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    browsers_.push_back(fd);
    return fd;
  }
  // One accept, admitted or refused (null) by the table.
  CSTSocket* Accept() {
    std::unique_ptr<CSTSocket> endpoint = listener_->AcceptConnection();
    if (!endpoint) return nullptr;
    const std::lock_guard guard(acceptedLock_);
    accepted_.push_back(std::move(endpoint));
    return accepted_.back().get();
  }
  // The same on a thread of its own, which lists it in a part of the table of its own.
  CSTSocket* AcceptOnNewThread() {
    CSTSocket* endpoint = nullptr;
    std::thread([&] { endpoint = Accept(); }).join();
    return endpoint;
  }
  // Connects and accepts `count` connections on `threads` threads at once.
  void AcceptAtOnce(int count, int threads) {
    for (int i = 0; i < count; ++i) Connect();
    std::atomic<int> left{count};
    std::vector<std::thread> accepting;
    for (int t = 0; t < threads; ++t)
      accepting.emplace_back([&] {
        while (left.fetch_sub(1) > 0) Accept();
      });
    for (std::thread& thread : accepting) thread.join();
  }

  TableOwner owner_;
  std::unique_ptr<CSTSocket> listener_;
  unsigned port_ = 0;
  std::vector<int> browsers_;
  std::mutex acceptedLock_;
  std::vector<std::unique_ptr<CSTSocket>> accepted_;
};

// Many threads accept at once: exactly as many connections as the limit allows are listed, the
// others refused for the limit they met; once every listed one has ended, every count is zero
// and the machine is admitted again up to its limit.
TEST_F(OpenConnectionsTest, ConcurrentAcceptsNeverPassALimitAndEveryCountReturnsToZero) {
  struct Case {
    std::int64_t total, perMachine;
    Admission refusal;
  };
  const Case cases[] = {{7, 1000, Admission::kOverTotal}, {1000, 5, Admission::kOverMachine}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    owner_.limits.total = c.total;
    owner_.limits.perMachine = c.perMachine;
    for (auto& count : owner_.admissions) count = 0;
    const int limit = static_cast<int>(std::min(c.total, c.perMachine));
    for (int round = 0; round < 2; ++round) {
      AcceptAtOnce(40, 8);
      EXPECT_EQ(owner_.table.BrowserCount(), static_cast<std::size_t>(limit));
      EXPECT_EQ(owner_.table.BrowserCount("127.0.0.1"), static_cast<std::size_t>(limit));
      std::vector<CSTSocket*> listed;
      owner_.table.ForEachBrowser([&](CSTSocket& socket) { listed.push_back(&socket); });
      EXPECT_EQ(listed.size(), static_cast<std::size_t>(limit));
      // Each listed connection ends on a thread of its own, at once.
      std::vector<std::thread> ending;
      for (CSTSocket* socket : listed) ending.emplace_back([&, socket] { owner_.table.CloseAndRemove(socket); });
      for (std::thread& thread : ending) thread.join();
      EXPECT_EQ(owner_.table.BrowserCount(), 0u);
      EXPECT_EQ(owner_.table.BrowserCount("127.0.0.1"), 0u);
      accepted_.clear();
      for (const int fd : browsers_) close(fd);
      browsers_.clear();
    }
    EXPECT_EQ(owner_.Count(Admission::kAdmitted), 2 * limit);
    EXPECT_EQ(owner_.Count(c.refusal), 2 * (40 - limit));
  }
}

// At its cap a machine counts only its connections still open at the browser's end; a look
// that found them all open stands until one of them leaves the table.
TEST_F(OpenConnectionsTest, CapCountsConnectionsStillOpenAtTheBrowsersEnd) {
  owner_.limits.perMachine = 2;
  const int a = Connect();
  CSTSocket* const first = Accept();
  Connect();
  CSTSocket* const second = Accept();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  shutdown(a, SHUT_RDWR);  // the first browser is done; its worker has not let go yet
  const int c = Connect();
  ASSERT_NE(Accept(), nullptr) << "the closed connection holds no place";
  Connect();
  EXPECT_EQ(Accept(), nullptr) << "two still open";
  EXPECT_EQ(owner_.Count(Admission::kOverMachine), 1);
  // The second leaves (its browser still there), and the third's browser is done: the next look
  // finds none of the two listed open.
  owner_.table.CloseAndRemove(second);
  shutdown(c, SHUT_RDWR);
  Connect();
  EXPECT_NE(Accept(), nullptr);
  EXPECT_EQ(owner_.table.BrowserCount("127.0.0.1"), 3u) << "closed at the browser's end, but listed";
}

// At the total limit the connection that has read its head longest, whichever thread listed it,
// is closed for the new one, oldest first; it keeps no place of its own, so its end gives none
// back. None is closed before it has been reading for the time given.
TEST_F(OpenConnectionsTest, OldestConnectionReadingItsHeadMakesRoomAtTheTotalLimit) {
  owner_.limits.total = 4;
  owner_.limits.roomAfterMs = 0;
  std::vector<CSTSocket*> listed;
  for (int i = 0; i < 4; ++i) {
    Connect();
    listed.push_back(AcceptOnNewThread());
    ASSERT_NE(listed.back(), nullptr);
  }
  ASSERT_TRUE(listed[0]->EndReadingHead());  // its request is whole: it is served, not closed
  for (std::size_t i = 1; i < listed.size(); ++i) {
    SCOPED_TRACE(i);
    Connect();
    ASSERT_NE(Accept(), nullptr);
    for (std::size_t j = 0; j < listed.size(); ++j) EXPECT_EQ(listed[j]->ClosedForRoom(), j != 0 && j <= i);
    EXPECT_EQ(listed[i]->Handle(), INVALID_SOCKET);
  }
  EXPECT_FALSE(listed[1]->EndReadingHead()) << "its reader finds it closed for room";
  EXPECT_EQ(owner_.table.BrowserCount(), 7u) << "listed until their workers let them go";

  owner_.limits.roomAfterMs = 60000;
  Connect();
  EXPECT_EQ(Accept(), nullptr) << "the others have not been reading a minute";
  for (std::size_t i = 1; i < listed.size(); ++i) owner_.table.CloseAndRemove(listed[i]);
  Connect();
  EXPECT_EQ(Accept(), nullptr) << "those closed for room gave their places away already";
  EXPECT_EQ(owner_.Count(Admission::kOverTotal), 2);
  owner_.table.CloseAndRemove(listed[0]);
  Connect();
  EXPECT_NE(Accept(), nullptr) << "the served connection that left gave its place back";
}

// The status page sees the connections in accept order, whichever threads listed them; the end
// closes every listed socket, browser or upstream, and every one added later.
TEST_F(OpenConnectionsTest, BrowsersInAcceptOrderAndTheEndClosesEverything) {
  std::vector<CSTSocket*> accepted;
  for (int i = 0; i < 6; ++i) {
    Connect();
    accepted.push_back(i % 2 == 0 ? Accept() : AcceptOnNewThread());
    ASSERT_NE(accepted.back(), nullptr);
  }
  owner_.table.CloseAndRemove(accepted[2]);
  std::vector<CSTSocket*> seen;
  owner_.table.ForEachBrowser([&](CSTSocket& socket) { seen.push_back(&socket); });
  EXPECT_EQ(seen, (std::vector<CSTSocket*>{accepted[0], accepted[1], accepted[3], accepted[4], accepted[5]}));

  CSTSocket upstream(&owner_, true);
  ASSERT_TRUE(upstream.Socket(0));
  ASSERT_TRUE(owner_.table.AddUpstream(&upstream));
  std::size_t listed = 0;
  owner_.table.ForEachListed([&](CSTSocket&) { ++listed; });
  EXPECT_EQ(listed, 6u);

  owner_.table.CloseAll();
  EXPECT_TRUE(owner_.table.Closing());
  for (CSTSocket* socket : seen) EXPECT_EQ(socket->Handle(), INVALID_SOCKET);
  EXPECT_EQ(upstream.Handle(), INVALID_SOCKET);
  CSTSocket late(&owner_, true);
  ASSERT_TRUE(late.Socket(0));
  EXPECT_FALSE(owner_.table.AddUpstream(&late));
  EXPECT_EQ(late.Handle(), INVALID_SOCKET);
  Connect();
  EXPECT_EQ(Accept(), nullptr);
  EXPECT_EQ(owner_.Count(Admission::kClosing), 1);
}

}  // namespace
