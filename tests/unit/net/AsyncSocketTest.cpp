#include "platform/asyncsocket/AsyncSocket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "platform/asyncsocket/Thread.h"

namespace {

bool DescriptorOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Notifications as text, with the thread they arrived on.
class RecordingSocket : public CAsyncSocket {
 public:
  void OnReceive(int e) override {
    Note("read", e);
    char chunk[256];
    const int n = Receive(chunk, sizeof chunk);
    if (n > 0) received.append(chunk, static_cast<size_t>(n));
  }
  void OnSend(int e) override { Note("write", e); }
  void OnConnect(int e) override { Note("connect", e); }
  void OnClose(int e) override { Note("close", e); }
  void OnAccept(int e) override {
    Note("accept", e);
    auto connection = std::make_unique<RecordingSocket>();
    SocketAddress peer;
    if (Accept(*connection, &peer)) {
      peerAddress = peer;
      accepted.push_back(std::move(connection));
    }
  }
  void Note(const char* what, int error) {
    calls.push_back(std::string(what) + " " + std::to_string(error));
    threads.push_back(std::this_thread::get_id());
  }
  bool Saw(const std::string& call) const {
    for (const auto& c : calls)
      if (c == call) return true;
    return false;
  }
  std::vector<std::string> calls;
  std::vector<std::thread::id> threads;
  std::string received;
  std::vector<std::unique_ptr<RecordingSocket>> accepted;
  SocketAddress peerAddress;
};

TEST(AsyncSocketEvents, AcceptAndReceiveAreDeliveredOnTheLoopThread) {
  RecordingSocket listener;
  ASSERT_TRUE(listener.Create(0, FD_ACCEPT, "127.0.0.1"));
  ASSERT_TRUE(listener.Listen(5));
  const int client = ConnectClient(LocalPort(listener));
  ASSERT_GE(client, 0);
  ASSERT_TRUE(PumpUntil([&] { return !listener.accepted.empty(); }));
  RecordingSocket& connection = *listener.accepted.front();
  EXPECT_EQ(listener.peerAddress.octets[0], 127);
  EXPECT_EQ(listener.peerAddress.octets[3], 1);
  EXPECT_NE(listener.peerAddress.port, 0u);

  ASSERT_EQ(send(client, "hello", 5, 0), 5);
  ASSERT_TRUE(PumpUntil([&] { return connection.received == "hello"; }));
  close(client);
  ASSERT_TRUE(PumpUntil([&] { return connection.Saw("close 0"); }));
  EXPECT_TRUE(connection.Saw("write 0"));  // room to write, once, after the accept
  for (auto id : connection.threads) EXPECT_EQ(id, std::this_thread::get_id());
  for (auto id : listener.threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(AsyncSocketEvents, NonBlockingConnectWouldBlockThenReportsItsOutcome) {
  RecordingSocket listener;
  ASSERT_TRUE(listener.Create(0, FD_ACCEPT, "127.0.0.1"));
  ASSERT_TRUE(listener.Listen(5));
  // A port nobody listens on: bind one, note it, release it.
  unsigned closedPort = 0;
  {
    CAsyncSocket probe;
    ASSERT_TRUE(probe.Create(0, 0, "127.0.0.1"));
    closedPort = LocalPort(probe);
  }
  struct Case {
    unsigned port;
    std::string expected;
  };
  for (const Case& c :
       {Case{LocalPort(listener), "connect 0"}, Case{closedPort, "connect " + std::to_string(WSAECONNREFUSED)}}) {
    SCOPED_TRACE(c.expected);
    RecordingSocket client;
    ASSERT_TRUE(client.Socket(FD_CONNECT | FD_CLOSE));
    const BOOL connected = client.Connect("127.0.0.1", c.port);
    if (!connected) {
      EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    }
    ASSERT_TRUE(PumpUntil([&] { return !client.calls.empty(); }));
    EXPECT_EQ(client.calls.front(), c.expected);
  }
}

TEST(AsyncSocketModes, BlockingModeIsRefusedWhileEventsAreSelected) {
  CAsyncSocket socket;
  ASSERT_TRUE(socket.Socket(FD_READ));
  DWORD blocking = 0;
  EXPECT_FALSE(socket.IOCtl(FIONBIO, &blocking));
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  ASSERT_TRUE(socket.AsyncSelect(0));
  EXPECT_TRUE(socket.IOCtl(FIONBIO, &blocking));
  EXPECT_EQ(fcntl(socket.Handle(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(AsyncSocketModes, WaitingBytesAndBlockingConnectByName) {
  CAsyncSocket listener;
  ASSERT_TRUE(listener.Create(0, 0, "127.0.0.1"));
  ASSERT_TRUE(listener.Listen(5));
  CAsyncSocket client;
  ASSERT_TRUE(client.Socket(0));
  ASSERT_TRUE(client.Connect("localhost", LocalPort(listener)));
  CAsyncSocket server;
  ASSERT_TRUE(listener.Accept(server));
  ASSERT_EQ(client.Send("12345", 5), 5);
  DWORD waiting = 0;
  ASSERT_TRUE(WaitUntil([&] { return server.IOCtl(FIONREAD, &waiting) && waiting == 5; }));
  char buffer[8];
  EXPECT_EQ(server.Receive(buffer, sizeof buffer), 5);
  // Accepting into a socket object that is still open is refused.
  EXPECT_FALSE(listener.Accept(server));
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

// A deferring listener hands a connection to accept with its first bytes, and one that sends
// nothing only once the deferral is over, without data.
TEST(AsyncSocketDeferredAccept, AConnectionIsTakenWithItsFirstBytesOrAfterTheDeferral) {
  struct Case {
    DWORD seconds;
    bool sends;
  };
  // A long deferral for the connection that sends, so the first accept's WSAEWOULDBLOCK cannot
  // come from the deferral running out on a slow machine; a second for the one that does not.
  for (const Case c : {Case{60, true}, Case{1, false}}) {
    SCOPED_TRACE(c.sends ? "sends" : "silent");
    CAsyncSocket listener;
    ASSERT_TRUE(listener.Create(0, 0, "127.0.0.1"));
    ASSERT_TRUE(listener.Listen(5));
    ASSERT_TRUE(listener.DeferAcceptUntilData(c.seconds));
    DWORD nonBlocking = 1;
    ASSERT_TRUE(listener.IOCtl(FIONBIO, &nonBlocking));
    const int client = ConnectClient(LocalPort(listener));  // connected at the client's end
    ASSERT_GE(client, 0);
    if (c.sends) {
      EXPECT_EQ(listener.AcceptDescriptor(nullptr, false), INVALID_SOCKET);
      EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
      ASSERT_EQ(send(client, "GET", 3, 0), 3);
    }
    ASSERT_EQ(listener.WaitReadable(60000), 1);
    CAsyncSocket server;
    ASSERT_TRUE(server.AdoptAccepted(listener.AcceptDescriptor(nullptr, true), 0));
    char buffer[8];
    if (c.sends) {
      EXPECT_EQ(server.ReceiveArrived(buffer, sizeof buffer), 3);  // there at the accept
    } else {
      EXPECT_EQ(server.ReceiveArrived(buffer, sizeof buffer), SOCKET_ERROR);
      EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    }
    close(client);
  }
}

TEST(AsyncSocketErrors, OperationsMapTheirErrorsToWindowsSocketsCodes) {
  CAsyncSocket first;
  ASSERT_TRUE(first.Create(0, 0, "127.0.0.1"));
  ASSERT_TRUE(first.Listen(5));
  CAsyncSocket second;
  EXPECT_FALSE(second.Create(LocalPort(first), 0, "127.0.0.1"));
  EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
  EXPECT_EQ(second.Handle(), INVALID_SOCKET);

  char byte;
  EXPECT_EQ(second.Receive(&byte, 1), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);

  SocketPair pair;
  CAsyncSocket unread;
  ASSERT_TRUE(unread.Attach(pair.mine, 0));
  DWORD nonBlocking = 1;
  ASSERT_TRUE(unread.IOCtl(FIONBIO, &nonBlocking));
  EXPECT_EQ(unread.Receive(&byte, 1), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  pair.ClosePeer();
  EXPECT_EQ(unread.Receive(&byte, 1), 0);        // clean close
  EXPECT_EQ(unread.Send("x", 1), SOCKET_ERROR);  // and no SIGPIPE
}

// The watchdog's Close: another thread closes the socket while this one is blocked on it.
TEST(AsyncSocketClose, CloseFromAnotherThreadWakesABlockedCallAndReleasesOnce) {
  struct Case {
    const char* name;
    bool send;
  };
  for (const Case& c : {Case{"receive", false}, Case{"send", true}}) {
    SCOPED_TRACE(c.name);
    SocketPair pair(0);  // blocking
    const int fd = pair.mine;
    auto socket = std::make_unique<CAsyncSocket>();
    ASSERT_TRUE(socket->Attach(fd, 0));
    DWORD blocking = 0;
    ASSERT_TRUE(socket->IOCtl(FIONBIO, &blocking));
    if (c.send) {
      const int small = 4096;
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }

    std::atomic<bool> entered{false}, returned{false};
    int result = 0, error = 0;
    std::thread worker([&] {
      entered = true;
      if (c.send) {
        static char block[1 << 20];
        do {
          result = socket->Send(block, sizeof block);
        } while (result > 0);
      } else {
        char buffer[16];
        result = socket->Receive(buffer, sizeof buffer);
      }
      error = WSAGetLastError();
      returned = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load());
    socket->Close();
    EXPECT_EQ(socket->Handle(), INVALID_SOCKET);
    EXPECT_TRUE(WaitUntil([&] { return returned.load(); }));
    worker.join();
    EXPECT_EQ(result, SOCKET_ERROR);
    // A send cut short may return its partial count first; the next one finds the socket closed.
    EXPECT_TRUE(error == WSAEINTR || (c.send && error == WSAENOTSOCK)) << error;
    EXPECT_FALSE(DescriptorOpen(fd));

    // The number is free for reuse; neither a second Close nor the destructor may touch it.
    int reused[2];
    ASSERT_EQ(pipe(reused), 0);
    socket->Close();
    socket.reset();
    EXPECT_TRUE(DescriptorOpen(reused[0]));
    EXPECT_TRUE(DescriptorOpen(reused[1]));
    close(reused[0]);
    close(reused[1]);
  }
}

// One thread waiting on two sockets (a tunnel's both directions): the wait tells which socket
// is ready for what, and a Close from another thread wakes it as it wakes a blocked receive.
TEST(AsyncSocketWaitAny, TellsWhichIsReadyAndAnotherThreadsCloseWakesIt) {
  SocketPair first(0), second(0);
  CAsyncSocket a, b;
  ASSERT_TRUE(a.Attach(first.mine, 0));
  ASSERT_TRUE(b.Attach(second.mine, 0));
  const int bFd = second.mine;
  CAsyncSocket::Wait waits[2];
  const auto wait = [&](bool readA, bool writeA, bool readB, DWORD ms) {
    waits[0] = {.socket = &a, .read = readA, .write = writeA};
    waits[1] = {.socket = &b, .read = readB, .write = false};
    return CAsyncSocket::WaitAny(waits, 2, ms);
  };
  EXPECT_EQ(wait(true, false, true, 20), 0) << "nothing to read yet";
  ASSERT_EQ(write(second.peer, "x", 1), 1);
  ASSERT_EQ(wait(true, false, true, 60000), 1);
  EXPECT_FALSE(waits[0].readable);
  EXPECT_TRUE(waits[1].readable);
  ASSERT_EQ(wait(false, true, false, 60000), 1);
  EXPECT_TRUE(waits[0].writable) << "an empty send buffer has room";
  EXPECT_FALSE(waits[0].hungUp);

  // Asked to read only from the first, which gets nothing: the wait lasts until b is closed.
  std::atomic<int> result{2};
  std::thread waiter([&] { result = wait(true, false, false, CAsyncSocket::kWaitForever); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(result.load(), 2);
  b.Close();
  ASSERT_TRUE(WaitUntil([&] { return result.load() != 2; }));
  waiter.join();
  EXPECT_EQ(result.load(), -1);
  EXPECT_FALSE(DescriptorOpen(bFd)) << "released once the wait had left";
  EXPECT_EQ(wait(true, false, true, 0), -1) << "a closed socket is never waited on";
}

// A wait that first looks without sleeping still ends as soon as a socket is ready, a Close of
// another thread comes or its time runs out, whichever comes during the look: a look far longer
// than the test's patience shows that nothing waits for it to end.
TEST(AsyncSocketWaitAny, ALookWithoutSleepingEndsWhenReadyClosedOrOutOfTime) {
  constexpr unsigned kLongLook = 600u * 1000 * 1000;  // ten minutes, in microseconds
  struct Case {
    const char* name;
    bool readyBefore;  // bytes there before the wait
    bool writeDuring;  // bytes written by another thread during the wait
    bool closeDuring;  // the socket closed by another thread during the wait
    DWORD milliseconds;
    int expected;
  };
  const Case cases[] = {
      {"ready before", true, false, false, CAsyncSocket::kWaitForever, 1},
      {"ready during the look", false, true, false, CAsyncSocket::kWaitForever, 1},
      {"closed during the look", false, false, true, CAsyncSocket::kWaitForever, -1},
      {"time runs out within the look", false, false, false, 30, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair(0);
    CAsyncSocket socket;
    ASSERT_TRUE(socket.Attach(pair.mine, 0));
    if (c.readyBefore) {
      ASSERT_EQ(write(pair.peer, "x", 1), 1);
    }
    CAsyncSocket::Wait wait{.socket = &socket, .read = true};
    std::atomic<int> result{2};
    std::thread waiter([&] { result = CAsyncSocket::WaitAny(&wait, 1, c.milliseconds, kLongLook); });
    if (c.writeDuring || c.closeDuring) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(result.load(), 2) << "nothing to end the look yet";
      if (c.writeDuring) {
        EXPECT_EQ(write(pair.peer, "x", 1), 1);
      }
      if (c.closeDuring) socket.Close();
    }
    const bool ended = WaitUntil([&] { return result.load() != 2; });
    if (!ended) socket.Close();  // frees the waiter of a broken look, for the join
    waiter.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(result.load(), c.expected);
    if (c.expected == 1) {
      EXPECT_TRUE(wait.readable);
    }
  }
}

TEST(AsyncSocketClose, ClosesRacingEachOtherReleaseTheDescriptorExactlyOnce) {
  for (int round = 0; round < 50; ++round) {
    SocketPair pair;
    auto socket = std::make_unique<CAsyncSocket>();
    ASSERT_TRUE(socket->Attach(pair.mine, 0));
    std::atomic<bool> go{false};
    std::vector<std::thread> closers;
    for (int i = 0; i < 4; ++i) {
      closers.emplace_back([&] {
        while (!go) {
        }
        char byte;
        socket->Receive(&byte, 1);
        socket->Close();
      });
    }
    go = true;
    for (auto& t : closers) t.join();
    EXPECT_FALSE(DescriptorOpen(pair.mine));
    socket.reset();
  }
}

TEST(Threads, DetachedAndJoinableThreadsRunTheirBodyAndContainExceptions) {
  std::atomic<int> ran{0};
  ASSERT_TRUE(StartDetachedThread([&] {
    ++ran;
    throw std::runtime_error("contained");
  }));
  ASSERT_TRUE(WaitUntil([&] { return ran.load() == 1; }));

  JoinableThread relay;
  ASSERT_TRUE(relay.Start([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++ran;
    throw 42;
  }));
  EXPECT_TRUE(WaitUntil([&] { return relay.Finished(); }));
  EXPECT_EQ(ran.load(), 2);
  relay.Join();
  EXPECT_FALSE(relay.Joinable());
}

}  // namespace
