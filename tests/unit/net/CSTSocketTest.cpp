/*
 * Drives a socket endpoint over loopback connections, socket pairs and a scripted sender, and
 * checks how it sends, receives, connects, listens, accepts and serves. A FakeOwner behind many of
 * the endpoints records what they report, such as watches begun and ended or connections added and
 * forgotten, and supplies the callback that serves a connection. Where workers serve, that owner
 * is shared between threads, so it carries a mutex and atomic counters, and the tests wait for the
 * workers before they read results or leave. Accepts happen when the test's thread pumps its
 * message loop or calls the accept itself.
 */
#include "net/CSTSocket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "common/IPv4Address.h"
#include "net/UpstreamPorts.h"

namespace {

// ---- sending ----

// An endpoint whose Send follows a script, to see the retry and halving pattern.
class ScriptedSender : public TestEndpoint {
 public:
  // Larger than any length offered here, so Send cuts it down to the whole offer.
  static constexpr int kEverything = 1 << 30;
  using TestEndpoint::TestEndpoint;
  struct Step {
    int result;  // bytes accepted (kEverything: the whole offer), or SOCKET_ERROR
    int error;
  };
  // Records the offered length before the step decides, so failed attempts appear in the list too;
  // only accepted bytes reach wire.
  int Send(const void* buffer, int length, int) override {
    attempts.push_back(length);
    Step step{kEverything, 0};
    // With the script used up or never set, the whole offer is accepted.
    if (!script.empty()) {
      step = script.front();
      script.erase(script.begin());
    }
    if (step.result == SOCKET_ERROR) {
      WSASetLastError(step.error);
      return SOCKET_ERROR;
    }
    // A step may accept less than was offered: {3, 0} on an offer of 8 puts 3 bytes on the wire
    // and leaves 5 for the caller to offer again.
    const int accepted = step.result > length ? length : step.result;
    wire.append(static_cast<const char*>(buffer), static_cast<size_t>(accepted));
    return accepted;
  }
  std::vector<Step> script;
  std::vector<int> attempts;
  std::string wire;
};

// An error that SendAll answers by halving the piece, while would block makes it offer the same
// length again.
constexpr ScriptedSender::Step kFail{SOCKET_ERROR, WSAECONNRESET};
constexpr ScriptedSender::Step kWouldBlock{SOCKET_ERROR, WSAEWOULDBLOCK};
constexpr ScriptedSender::Step kAll{ScriptedSender::kEverything, 0};

TEST(SendAll, RetriesWouldBlockAtOnceAndHalvesAFailedSend) {
  struct Case {
    const char* name;
    std::string data;
    std::vector<ScriptedSender::Step> script;
    std::vector<int> attempts;
    bool result;
    std::string wire;
  };
  // The attempts show the order of the pieces. In "a failed half is halved again", 5 fails and
  // splits into 2 and 3; the 2 fails and splits into 1 and 1; both go out before the 3, so the
  // bytes stay in order. An odd length puts the smaller half first. A single byte cannot be
  // halved, so its failure ends the transfer and the remaining pieces are not offered.
  const std::vector<Case> cases = {
      {"plain", "hello", {kAll}, {5}, true, "hello"},
      {"would block, then sent", "hello", {kWouldBlock, kWouldBlock, kAll}, {5, 5, 5}, true, "hello"},
      {"5 fails: 2 then 3", "hello", {kFail, kAll, kAll}, {5, 2, 3}, true, "hello"},
      {"1 fails at once", "h", {kFail}, {1}, false, ""},
      {"halving stops at a failing single byte", "hello", {kFail, kFail, kFail}, {5, 2, 1}, false, ""},
      {"a failed half is halved again", "hello", {kFail, kFail, kAll, kAll, kAll}, {5, 2, 1, 1, 3}, true, "hello"},
      {"second half fails: halves again", "hello", {kFail, kAll, kFail, kAll, kAll}, {5, 2, 3, 1, 2}, true, "hello"},
      {"short send is completed", "abcdefgh", {{3, 0}, {3, 0}, kAll}, {8, 5, 2}, true, "abcdefgh"},
      {"failure after a short send halves only the rest",
       "abcdefgh",
       {{4, 0}, kFail, kAll, kAll},
       {8, 4, 2, 2},
       true,
       "abcdefgh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOwner owner;
    ScriptedSender sender(&owner, false);
    sender.script = c.script;
    EXPECT_EQ(sender.SendAll(c.data.data(), static_cast<int>(c.data.size()), true), c.result);
    EXPECT_EQ(sender.attempts, c.attempts);
    EXPECT_EQ(sender.wire, c.wire);
    // One watch for the whole transfer, however many pieces it took.
    EXPECT_EQ(owner.begins, 1);
    EXPECT_EQ(owner.ends, 1);
  }
}

// The two conditions for a watch are tried one at a time: an owner without the flag, then the flag
// without an owner, where the send must still succeed.
TEST(SendAll, UnwatchedOrOwnerlessSendsSkipTheWatchdog) {
  FakeOwner owner;
  ScriptedSender unwatched(&owner, false);
  EXPECT_TRUE(unwatched.SendAll("ab", 2, false));
  EXPECT_EQ(owner.begins, 0);
  ScriptedSender ownerless(nullptr, false);
  EXPECT_TRUE(ownerless.SendAll("ab", 2, true));
}

// One megabyte against a small send buffer makes the socket fill up repeatedly, so the transfer
// depends on would block being retried until the reader has made room.
TEST(SendAll, DeliversEverythingInOrderThroughAFullNonBlockingSocket) {
  SocketPair pair;
  TestEndpoint endpoint(nullptr, false);
  ASSERT_TRUE(endpoint.Attach(pair.mine, 0));
  const int small = 4096;
  setsockopt(pair.mine, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string data(1 << 20, '\0');
  // Multiplying by 7 alone would repeat every 256 bytes; the i / 251 term shifts the pattern, so
  // byte 0 is 0 but byte 256 is 1, and a lost or swapped block shows.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  std::string received;
  std::thread reader([&] {
    // Clears the status flags, O_NONBLOCK among them, so that reads on this end can wait for data.
    fcntl(pair.peer, F_SETFL, 0);
    received = ReadAll(pair.peer, 10000);
  });
  EXPECT_TRUE(endpoint.SendAll(data.data(), static_cast<int>(data.size()), false));
  // Closing comes before the join because the reader needs the end of the stream to finish.
  endpoint.Close();
  reader.join();
  EXPECT_EQ(received.size(), data.size());
  // Compared as a bool, so that a mismatch does not print a megabyte of bytes.
  EXPECT_TRUE(received == data);
}

// ---- receiving ----

TEST(ReceiveIntoBuffer, CountsLengthAndTerminatingZero) {
  SocketPair pair;
  TestEndpoint endpoint(nullptr, false);
  ASSERT_TRUE(endpoint.Attach(pair.mine, 0));
  DWORD nonBlocking = 1;
  ASSERT_TRUE(endpoint.IOCtl(FIONBIO, &nonBlocking));
  // A value that no step below expects, so the first check proves that the call wrote the count.
  int count = 99;

  // Nothing waiting: would block is not a failure.
  EXPECT_TRUE(endpoint.ReceiveIntoBuffer(count));
  // Would block gives -1 and a clean close gives 0; both return TRUE, so a caller must look at the
  // count to tell them apart.
  EXPECT_EQ(count, -1);
  EXPECT_EQ(endpoint.ReceivedLength(), 0);

  // More than fits: 4095 bytes and the zero byte at 4095.
  std::string data(5000, 'x');
  ASSERT_EQ(write(pair.peer, data.data(), data.size()), 5000);
  // A marker at the limit: a zero found there afterwards was written by the receive and was not
  // left over from an empty buffer.
  endpoint.Buffer()[CSTSocket::kMaxReceive] = 'G';
  EXPECT_TRUE(endpoint.ReceiveIntoBuffer(count));
  EXPECT_EQ(count, 4095);
  EXPECT_EQ(endpoint.ReceivedLength(), 4095);
  EXPECT_EQ(endpoint.Buffer()[4094], 'x');
  EXPECT_EQ(endpoint.Buffer()[4095], '\0');

  // The rest of the 5000 bytes stayed in the socket: 5000 - 4095 = 905, and the zero now follows
  // the shorter data.
  EXPECT_TRUE(endpoint.ReceiveIntoBuffer(count));
  EXPECT_EQ(count, 905);
  EXPECT_EQ(endpoint.Buffer()[905], '\0');

  // Clean close: 0 bytes, still TRUE.
  pair.ClosePeer();
  EXPECT_TRUE(endpoint.ReceiveIntoBuffer(count));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(endpoint.ReceivedLength(), 0);

  // A closed socket fails.
  endpoint.Close();
  EXPECT_FALSE(endpoint.ReceiveIntoBuffer(count));
  // The same -1 as for would block, so here the return value is what marks the failure.
  EXPECT_EQ(count, SOCKET_ERROR);
  EXPECT_EQ(endpoint.ReceivedLength(), 0);
}

TEST(ReceiveChunk, WatchedReceiveClosedByTheWatchdogFailsAndEndsTheWatch) {
  // A blocking upstream connection on this thread; the "watchdog" closes it from another.
  TestEndpoint server(nullptr, false);
  // The server listens but does not accept. The connection completes in the backlog and no bytes
  // come, so nothing but the close can end the receive.
  ASSERT_TRUE(server.Create(0, 0, "127.0.0.1"));
  ASSERT_TRUE(server.Listen(5));
  FakeOwner owner;
  TestEndpoint upstream(&owner, false, LocalPort(server));
  ASSERT_TRUE(upstream.ConnectTo("127.0.0.1", "", true, 0, 0));
  EXPECT_EQ(upstream.AddressText(), "127.0.0.1");
  // Kept now because Handle() no longer gives the number after the close.
  const int fd = upstream.Handle();

  std::thread watchdog([&] {
    // Closing before the watch has begun would test a receive on a closed socket; the pause after
    // it gives the receive time to block.
    ASSERT_TRUE(WaitUntil([&] { return owner.Watching() == &upstream; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    upstream.Close();
  });
  upstream.MarkOutgoingActive();
  int count = 0;
  EXPECT_FALSE(upstream.ReceiveChunk(count, true));
  watchdog.join();
  EXPECT_EQ(count, SOCKET_ERROR);
  EXPECT_EQ(owner.begins, 1);
  EXPECT_EQ(owner.ends, 1);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // released, once the receive had left
}

// Each direction's receive is replaced: a count of 1 proves that the outgoing one ran, and the
// throw stands for the incoming one. A false result, with no exception reaching the test, shows
// that ReceiveChunk catches it.
TEST(ReceiveChunk, ChoosesTheReceiveByDirectionAndContainsExceptions) {
  class Directed : public TestEndpoint {
   public:
    using TestEndpoint::TestEndpoint;
    bool ReceiveOutgoing(int& count) override {
      count = 1;
      return true;
    }
    bool ReceiveIncoming(int&) override { throw std::runtime_error("file error"); }
  };
  Directed endpoint(nullptr, false);
  int count = 0;
  endpoint.MarkOutgoingActive();
  EXPECT_TRUE(endpoint.ReceiveChunk(count, false));
  EXPECT_EQ(count, 1);
  endpoint.ServeConnection();  // now incoming
  EXPECT_FALSE(endpoint.ReceiveChunk(count, false));
}

// ---- opening and connecting ----

TEST(ConnectTo, PortWithoutLow16BitsTakesTheDefaultPort) {
  TestEndpoint server(nullptr, false);
  ASSERT_TRUE(server.Create(0, 0, "127.0.0.1"));
  ASSERT_TRUE(server.Listen(5));
  const unsigned port = LocalPort(server);
  struct Case {
    unsigned port;
    unsigned schemePort;
    bool asksDefault;
  };
  // 65536 is 0x10000, whose low 16 bits are zero, so it counts as no port just like 0; the third
  // case has a real port and must not ask for the default. The client is built with the server's
  // port as its default, so all three reach the same server.
  for (const Case& c : {Case{65536, 21, true}, Case{0, 0, true}, Case{port, 80, false}}) {
    SCOPED_TRACE(c.port);
    TestEndpoint client(nullptr, false, port);
    EXPECT_TRUE(client.ConnectTo("localhost", "", true, c.port, c.schemePort));
    EXPECT_TRUE(client.IsOutgoing());
    EXPECT_EQ(client.AddressText(), "localhost");
    if (c.asksDefault) {
      ASSERT_EQ(client.defaultPortAsked.size(), 1u);
      // The scheme's port is handed on with the question: 21 in the first case, 0 in the second.
      EXPECT_EQ(client.defaultPortAsked[0], std::make_pair(true, c.schemePort));
    } else {
      EXPECT_TRUE(client.defaultPortAsked.empty());
    }
    SocketAddress peer;
    ASSERT_TRUE(client.GetPeerName(peer));
    EXPECT_EQ(peer.port, port);
  }
}

TEST(ConnectTo, RefusedConnectFailsAndClosesTheSocket) {
  unsigned closedPort = 0;
  {
    // The system picks a free port for the probe, which gives it up at the end of the block, so
    // the connect finds nobody listening there.
    CAsyncSocket probe;
    ASSERT_TRUE(probe.Create(0, 0, "127.0.0.1"));
    closedPort = LocalPort(probe);
  }
  TestEndpoint client(nullptr, false, closedPort);
  EXPECT_FALSE(client.ConnectTo("127.0.0.1", "", true, 0, 0));
  // The connect's error must still be readable although the socket has been closed since.
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  EXPECT_EQ(client.Handle(), INVALID_SOCKET);
}

TEST(ConnectTo, ThePortTheConnectGaveIsTheGatewaysOwnWhileTheSocketLasts) {
  TestEndpoint server(nullptr, false);
  ASSERT_TRUE(server.Create(0, 0, "127.0.0.1"));
  ASSERT_TRUE(server.Listen(5));
  // Without a local address, and with one (bound without a port: the connect still picks it).
  for (const char* localAddress : {"", "127.0.0.1"}) {
    SCOPED_TRACE(localAddress);
    // Declared outside the block so that the port can be checked again after the client is
    // destroyed.
    unsigned port = 0;
    {
      TestEndpoint client(nullptr, false, LocalPort(server));
      ASSERT_TRUE(client.ConnectTo("127.0.0.1", localAddress, true, 0, 0));
      SocketAddress local;
      ASSERT_TRUE(client.GetSockName(local));
      port = local.port;
      EXPECT_NE(port, 0u);
      EXPECT_EQ(FormatAddress(local.octets), "127.0.0.1");
      EXPECT_TRUE(IsUpstreamPort(port));
    }
    // The registration ends with the socket; a port left registered could later belong to some
    // other program's connection.
    EXPECT_FALSE(IsUpstreamPort(port));
  }
  // An address this machine does not have fails at once, and the socket is gone.
  TestEndpoint unknownAddress(nullptr, false, LocalPort(server));
  EXPECT_FALSE(unknownAddress.ConnectTo("127.0.0.1", "192.0.2.1", true, 0, 0));
  EXPECT_EQ(unknownAddress.Handle(), INVALID_SOCKET);
}

TEST(OpenListener, EventSetFollowsTheFlagsAndAFailedBindKeepsItsError) {
  TestEndpoint threaded(nullptr, true, 0);
  ASSERT_TRUE(threaded.OpenListener("127.0.0.1"));
  // With a thread per connection the listener selects accepts only, as the workers do their own
  // blocking receives; without it, the full event set is selected.
  EXPECT_EQ(threaded.SelectedEvents(), FD_ACCEPT);
  EXPECT_FALSE(threaded.IsOutgoing());

  TestEndpoint evented(nullptr, false, 0);
  ASSERT_TRUE(evented.OpenListener("127.0.0.1"));
  EXPECT_EQ(evented.SelectedEvents(), FD_ALL_EVENTS);

  TestEndpoint outgoingThreaded(nullptr, true, LocalPort(threaded));
  ASSERT_TRUE(outgoingThreaded.ConnectTo("127.0.0.1", "", false, 0, 0));
  EXPECT_EQ(outgoingThreaded.SelectedEvents(), FD_ACCEPT | FD_CONNECT);

  // The threaded listener is still open on this port, so the bind must fail, and its error must
  // survive the closing of the socket.
  TestEndpoint clash(nullptr, true, LocalPort(threaded));
  EXPECT_FALSE(clash.OpenListener("127.0.0.1"));
  EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
  EXPECT_EQ(clash.Handle(), INVALID_SOCKET);
}

// ---- accepting and serving ----

// The process's open sockets, and its epoll and eventfd descriptors.
struct DescriptorCount {
  int sockets = 0;
  int loop = 0;
};
// Counts for the whole process, other threads included, so two counts compare only if nothing
// unrelated opens or closes descriptors between them.
DescriptorCount CountDescriptors() {
  DescriptorCount count;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (error) continue;  // the iterator's own descriptor, gone by now
    // Socket links carry an inode number after this prefix, so only the start is compared; the
    // loop's descriptors have fixed names.
    if (target.rfind("socket:", 0) == 0) ++count.sockets;
    if (target == "anon_inode:[eventpoll]" || target == "anon_inode:[eventfd]") ++count.loop;
  }
  return count;
}

TEST(AcceptAndServe, PerConnectionThreadListenerServesEachConnectionOnAWorker) {
  FakeOwner owner;
  std::atomic<bool> served{false};
  std::thread::id servedOn;
  std::atomic<bool> blocking{false};
  DescriptorCount whileServed;
  // Runs on the worker thread. The plain variables are written before the atomic served is set,
  // and the test reads them after seeing it.
  owner.serve = [&](TestEndpoint& endpoint) {
    servedOn = std::this_thread::get_id();
    blocking = (fcntl(endpoint.Handle(), F_GETFL) & O_NONBLOCK) == 0;
    whileServed = CountDescriptors();
    int count = 0;
    if (endpoint.ReceiveChunk(count, false) && count > 0) {
      const std::string reply = "got " + std::string(endpoint.Buffer(), static_cast<size_t>(count));
      endpoint.SendAll(reply.data(), static_cast<int>(reply.size()), true);
    }
    endpoint.Close();
    served = true;
  };
  TestEndpoint listener(&owner, true, 0);
  ASSERT_TRUE(listener.OpenListener("127.0.0.1"));

  const int client = ConnectClient(LocalPort(listener));
  ASSERT_GE(client, 0);
  MessageLoop::Current().Fd();  // this thread's loop has its descriptors before the count
  // The client's socket is already open and the connection not yet accepted, so the accepted
  // socket alone accounts for the one extra descriptor checked below.
  const DescriptorCount before = CountDescriptors();
  ASSERT_TRUE(PumpUntil([&] {
    std::lock_guard<std::mutex> lock(owner.mutex);
    return !owner.added.empty();
  }));
  // The listener's thread no longer dispatches for the accepted connection.
  const SOCKET accepted = [&] {
    std::lock_guard<std::mutex> lock(owner.mutex);
    return owner.added.front()->Handle();
  }();
  EXPECT_EQ(MessageLoop::Current().LookupSocket(accepted), nullptr);
  ASSERT_EQ(send(client, "ping", 4, 0), 4);
  EXPECT_EQ(ReadAll(client), "got ping");
  ASSERT_TRUE(WaitUntil([&] { return served.load() && owner.forgotten.load() == 1; }));
  close(client);

  EXPECT_NE(servedOn, std::this_thread::get_id());
  EXPECT_TRUE(blocking.load());
  // A blocking worker needs no loop descriptors: its connection costs one descriptor.
  EXPECT_EQ(whileServed.loop, before.loop);
  EXPECT_EQ(whileServed.sockets, before.sockets + 1);
  std::lock_guard<std::mutex> lock(owner.mutex);
  EXPECT_EQ(owner.machines, (std::vector<std::string>{"127.0.0.1"}));
  // One watch, from the reply: serve passes true to SendAll but false to ReceiveChunk.
  EXPECT_EQ(owner.begins, 1);
  EXPECT_EQ(owner.ends, 1);
}

TEST(AcceptAndServe, EventModeServesOnTheListenerThreadUntilReleased) {
  // Like the administration connections: notifications on this thread whatever the flag.
  class EventEndpoint : public TestEndpoint {
   public:
    using TestEndpoint::TestEndpoint;
    void OnReceive(int errorCode) override {
      if (errorCode != 0) return;
      int count = 0;
      if (!ReceiveChunk(count, false)) return;
      // A count of 0 is the peer's clean close. The handler returns right after the release,
      // because the endpoint may not be used any more.
      if (count == 0) {
        ReleaseServedConnection(this);
        return;
      }
      threads.push_back(std::this_thread::get_id());
      text.append(Buffer(), static_cast<size_t>(count));
      SendAll(Buffer(), count, false);  // echo
    }
    void OnClose(int) override { ReleaseServedConnection(this); }
    std::string text;
    std::vector<std::thread::id> threads;
  };
  class EventOwner : public FakeOwner {
   public:
    // Ownership goes to the caller; last is a bare pointer, good only until the connection is
    // released.
    std::unique_ptr<CSTSocket> NewConnection(bool perConnectionThread) override {
      auto endpoint = std::make_unique<EventEndpoint>(this, perConnectionThread);
      last = endpoint.get();
      return endpoint;
    }
    EventEndpoint* last = nullptr;
  } owner;

  TestEndpoint listener(&owner, false, 0);
  ASSERT_TRUE(listener.OpenListener("127.0.0.1"));
  const int client = ConnectClient(LocalPort(listener));
  ASSERT_GE(client, 0);
  ASSERT_TRUE(PumpUntil([&] { return owner.last != nullptr; }));
  EventEndpoint* connection = owner.last;
  EXPECT_TRUE(connection->IsActive());
  EXPECT_EQ(connection->Listener(), &listener);

  ASSERT_EQ(send(client, "abc", 3, 0), 3);
  ASSERT_TRUE(PumpUntil([&] { return connection->text == "abc"; }));
  char echo[3];
  // Waits for all three bytes, since the echo could arrive in parts.
  ASSERT_EQ(recv(client, echo, 3, MSG_WAITALL), 3);
  EXPECT_EQ(std::string(echo, 3), "abc");
  for (auto id : connection->threads) EXPECT_EQ(id, std::this_thread::get_id());

  // From here on connection must not be touched: the pump delivers the close, which releases and
  // destroys the endpoint.
  close(client);
  ASSERT_TRUE(PumpUntil([&] { return owner.destroyed.load() == 1; }));
}

TEST(AcceptAndServe, OneWakeTakesEveryWaitingConnectionAndMakesNoSpareEndpoint) {
  FakeOwner owner;
  std::atomic<int> served{0};
  owner.serve = [&](TestEndpoint& endpoint) {
    endpoint.Close();
    ++served;
  };
  TestEndpoint listener(&owner, true, 0);
  ASSERT_TRUE(listener.OpenListener("127.0.0.1"));
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(ConnectClient(LocalPort(listener)));
  for (const int client : clients) ASSERT_GE(client, 0);
  // Waits without pumping, so the loop cannot take the connections first; the single OnAccept call
  // below stands for one wake.
  ASSERT_TRUE(WaitUntil([&] { return listener.WaitReadable(0) == 1; }));
  // The handshakes are done by the time connect returns on loopback: all three are queued.
  listener.OnAccept(0);
  {
    std::lock_guard<std::mutex> lock(owner.mutex);
    EXPECT_EQ(owner.added.size(), 3u);
  }
  EXPECT_TRUE(WaitUntil([&] { return served.load() == 3 && owner.forgotten.load() == 3; }));
  EXPECT_EQ(owner.destroyed.load(), 3) << "no endpoint made for a connection that was not there";
  for (const int client : clients) close(client);
}

TEST(AcceptAndServe, FailedAcceptGivesNoEndpointAndRegistersNothing) {
  FakeOwner owner;
  TestEndpoint listener(&owner, true, 0);
  ASSERT_TRUE(listener.OpenListener("127.0.0.1"));
  // Nothing pending: the accept fails, and no endpoint was made for it.
  EXPECT_FALSE(listener.AcceptAndServe());
  EXPECT_EQ(owner.destroyed.load(), 0);
  EXPECT_TRUE(owner.added.empty());
  EXPECT_TRUE(owner.machines.empty());
  // And the listener goes on accepting.
  std::atomic<bool> served{false};
  // Set before the client connects, because the worker calls it as soon as the connection is
  // accepted.
  owner.serve = [&](TestEndpoint&) { served = true; };
  const int client = ConnectClient(LocalPort(listener));
  ASSERT_GE(client, 0);
  EXPECT_TRUE(PumpUntil([&] { return served.load(); }));
  // The worker holds references to served and owner, so the test must not return before it has
  // finished.
  EXPECT_TRUE(WaitUntil([&] { return owner.forgotten.load() == 1; }));
  close(client);
}

}  // namespace
