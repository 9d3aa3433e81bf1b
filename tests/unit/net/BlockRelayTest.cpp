#include "net/BlockRelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "TestSupport.h"

namespace {

// Two connected stream sockets, blocking: a loopback TCP connection or a local socket pair.
struct Connection {
  int mine = -1, peer = -1;
};

Connection Connect(bool tcp) {
  Connection c;
  if (!tcp) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) c = {fds[0], fds[1]};
    return c;
  }
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(listener, 1) == 0 &&
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    c.peer = ConnectClient(ntohs(address.sin_port));
    c.mine = accept(listener, nullptr, nullptr);
  }
  close(listener);
  return c;
}

// An endpoint over one end of a connection, in blocking mode as a worker thread has it.
std::unique_ptr<TestEndpoint> Endpoint(FakeOwner* owner, int fd) {
  auto endpoint = std::make_unique<TestEndpoint>(owner, false);
  if (!endpoint->Attach(fd, 0)) return nullptr;
  DWORD blocking = 0;
  endpoint->IOCtl(FIONBIO, &blocking);
  return endpoint;
}

std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4093) & 0xFF);
  return bytes;
}

TEST(BlockRelay, MovesEveryByteUnchangedAndInOrderWithEachReceiveWatched) {
  for (const bool tcp : {true, false}) {
    SCOPED_TRACE(tcp ? "loopback TCP" : "local socket pair");
    Connection in = Connect(tcp), out = Connect(tcp);
    ASSERT_GE(in.mine, 0);
    ASSERT_GE(out.mine, 0);
    FakeOwner owner;
    auto from = Endpoint(&owner, in.mine);
    auto to = Endpoint(&owner, out.mine);
    ASSERT_TRUE(from && to);

    // More than a pipe's worth, in writes of odd sizes, so blocks end at every kind of place.
    const std::string sent = Pattern(5 * BlockRelay::kPipeBlock + 4099);
    std::thread writer([&] {
      for (std::size_t at = 0; at < sent.size();) {
        const std::size_t n = std::min<std::size_t>(sent.size() - at, 70001);
        const ssize_t w = send(in.peer, sent.data() + at, n, MSG_NOSIGNAL);
        if (w <= 0) break;
        at += static_cast<std::size_t>(w);
      }
      shutdown(in.peer, SHUT_WR);
    });
    std::string received;
    std::thread reader([&] { received = ReadAll(out.peer, 20000); });

    BlockRelay relay;
    int receives = 0;
    while (relay.Receive(*from, true)) {
      ++receives;
      EXPECT_GT(relay.Length(), 0);
      ASSERT_TRUE(relay.SendTo(*to));
    }
    EXPECT_EQ(relay.Length(), 0);  // the sender's close
    to->Close();
    writer.join();
    reader.join();
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent) << "bytes changed or out of order";
    EXPECT_EQ(owner.begins, receives + 1);
    EXPECT_EQ(owner.ends, receives + 1);
    EXPECT_EQ(owner.Watching(), nullptr);
    close(in.peer);
    close(out.peer);
  }
}

TEST(BlockRelay, LimitWatchdogCloseAndClosedPeer) {
  Connection in = Connect(true), out = Connect(true);
  FakeOwner owner;
  auto from = Endpoint(&owner, in.mine);
  auto to = Endpoint(&owner, out.mine);
  ASSERT_TRUE(from && to);

  // A limit (the rest of a body of known length) leaves what follows it unread.
  ASSERT_EQ(send(in.peer, "abcdef", 6, 0), 6);
  BlockRelay relay;
  ASSERT_TRUE(WaitUntil([&] {
    DWORD waiting = 0;
    return from->IOCtl(FIONREAD, &waiting) && waiting == 6;
  }));
  ASSERT_TRUE(relay.Receive(*from, true, 3));
  EXPECT_EQ(relay.Length(), 3);
  to->Close();
  EXPECT_FALSE(relay.SendTo(*to));
  EXPECT_FALSE(relay.Receive(*from, true, 0));
  char rest[8];
  EXPECT_EQ(from->Receive(rest, sizeof rest), 3);
  EXPECT_EQ(std::string(rest, 3), "def");

  // Nothing more arrives: the receive waits until the "watchdog" closes the socket.
  std::thread watchdog([&] {
    ASSERT_TRUE(WaitUntil([&] { return owner.Watching() == from.get(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    from->Close();
  });
  EXPECT_FALSE(relay.Receive(*from, true));
  watchdog.join();
  EXPECT_EQ(WSAGetLastError(), WSAEINTR);
  EXPECT_EQ(owner.begins, 2);
  EXPECT_EQ(owner.ends, 2);
  EXPECT_EQ(owner.Watching(), nullptr);
  EXPECT_EQ(fcntl(in.mine, F_GETFD), -1);  // released once the receive had left
  close(in.peer);
  close(out.peer);
}

// A tunnel's relay on non-blocking sockets: SendSome takes what the other side has room for and
// never waits, the rest stays pending; through the copying block and then the pipe, every byte
// arrives unchanged and in order.
TEST(BlockRelay, SendSomeNeverWaitsAndKeepsWhatDoesNotFit) {
  Connection in = Connect(true), out = Connect(true);
  FakeOwner owner;
  auto from = Endpoint(&owner, in.mine);
  auto to = Endpoint(&owner, out.mine);
  ASSERT_TRUE(from && to);
  DWORD nonBlocking = 1;
  ASSERT_TRUE(from->IOCtl(FIONBIO, &nonBlocking));
  ASSERT_TRUE(to->IOCtl(FIONBIO, &nonBlocking));
  // Small buffers on the far side, so that it fills long before the bytes run out.
  const int small = 16384;
  setsockopt(out.mine, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(out.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

  const std::string sent = Pattern(5 * BlockRelay::kPipeBlock + 4099);
  std::thread writer([&] {
    send(in.peer, sent.data(), sent.size(), MSG_NOSIGNAL);
    shutdown(in.peer, SHUT_WR);
  });
  // The reader starts only once the relay has found the far side full.
  std::atomic<bool> full{false};
  std::string received;
  std::thread reader([&] {
    WaitUntil([&] { return full.load(); });
    received = ReadAll(out.peer, 60000);
  });

  BlockRelay relay(BlockRelay::kTunnelBlock);
  for (;;) {
    CAsyncSocket::Wait wait{.socket = relay.Pending() > 0 ? to.get() : from.get(),
                            .read = relay.Pending() == 0,
                            .write = relay.Pending() > 0};
    ASSERT_EQ(CAsyncSocket::WaitAny(&wait, 1, 60000), 1);
    if (relay.Pending() > 0) {
      const int before = relay.Pending();
      ASSERT_TRUE(relay.SendSome(*to));
      ASSERT_LE(relay.Pending(), before);
      continue;
    }
    if (!relay.Receive(*from, false)) {
      if (relay.Closed()) break;
      ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
      continue;
    }
    ASSERT_TRUE(relay.SendSome(*to));
    if (relay.Pending() > 0) full = true;
  }
  EXPECT_TRUE(full.load()) << "the far side never filled up";
  to->Close();
  writer.join();
  reader.join();
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent) << "bytes changed or out of order";
  close(in.peer);
  close(out.peer);
}

// The pipe's send into a connection whose reader went away fails like a send does; with SIGPIPE
// at its default (which ends the program) this process goes on.
TEST(BlockRelay, SendIntoAGoneReaderFailsWithoutSigpipe) {
  Connection in = Connect(true), out = Connect(true);
  FakeOwner owner;
  auto from = Endpoint(&owner, in.mine);
  auto to = Endpoint(&owner, out.mine);
  ASSERT_TRUE(from && to);
  close(out.peer);  // the reader goes: the first send gets a reset, the next one EPIPE

  const std::string sent = Pattern(4 * BlockRelay::kCopyBlock);
  std::thread writer([&] {
    send(in.peer, sent.data(), sent.size(), MSG_NOSIGNAL);
    shutdown(in.peer, SHUT_WR);
  });
  BlockRelay relay;
  bool failed = false;
  for (int i = 0; i < 64 && !failed && relay.Receive(*from, false); ++i) failed = !relay.SendTo(*to);
  writer.join();
  EXPECT_TRUE(failed);
  sigset_t pending;
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);  // nothing left to strike later
  close(in.peer);
}

}  // namespace
