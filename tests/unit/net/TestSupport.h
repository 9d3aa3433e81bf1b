// Shared pieces of the socket tests: a recording owner, a test endpoint and loop helpers.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/CSTSocket.h"
#include "net/SocketOwner.h"
#include "platform/msgloop/MessageLoop.h"

// Pumps the calling thread's loop until the condition holds or the time is up: a minute, so that
// only what never comes fails a test, however busy the machine.
template <typename Condition>
bool PumpUntil(Condition condition, int milliseconds = 60000) {
  MessageLoop& loop = MessageLoop::Current();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  const UINT guard = loop.SetTimer(0, 10, [](UINT) {});
  while (!condition() && std::chrono::steady_clock::now() < deadline) loop.PumpMessage();
  loop.KillTimer(guard);
  return condition();
}

// Waits (without pumping) until the condition holds or the time is up.
template <typename Condition>
bool WaitUntil(Condition condition, int milliseconds = 60000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!condition() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return condition();
}

class TestEndpoint;

// Records what the endpoints ask of their owner; makes TestEndpoints through the factory.
class FakeOwner : public SocketOwner {
 public:
  std::unique_ptr<CSTSocket> NewConnection(bool perConnectionThread) override;
  void AddConnection(CSTSocket* socket) override {
    std::lock_guard<std::mutex> lock(mutex);
    added.push_back(socket);
    machines.push_back(socket->AddressText());
  }
  void RemoveConnection(CSTSocket* socket) override {
    std::lock_guard<std::mutex> lock(mutex);
    removed.push_back(socket);
  }
  void BeginWatch(CSTSocket* socket) override {
    std::lock_guard<std::mutex> lock(mutex);
    watching = socket;
    ++begins;
  }
  void EndWatch(CSTSocket*) override {
    std::lock_guard<std::mutex> lock(mutex);
    watching = nullptr;
    ++ends;
  }
  // An endpoint's last call on its owner, from its destructor.
  void ForgetSocket(CSTSocket*) override { ++forgotten; }
  CSTSocket* Watching() {
    std::lock_guard<std::mutex> lock(mutex);
    return watching;
  }

  std::mutex mutex;
  std::vector<std::string> machines;  // the address of each connection handed over
  std::vector<CSTSocket*> added, removed;
  CSTSocket* watching = nullptr;
  int begins = 0, ends = 0;
  // What the endpoints made by the factory do when served.
  std::function<void(TestEndpoint&)> serve;
  std::atomic<int> destroyed{0};
  std::atomic<int> forgotten{0};  // a worker that destroyed an endpoint is done with the owner
};

class TestEndpoint : public CSTSocket {
 public:
  TestEndpoint(FakeOwner* owner, bool perConnectionThread, unsigned defaultPort = 0)
      : CSTSocket(owner, perConnectionThread), fakeOwner(owner), defaultPort(defaultPort) {}
  ~TestEndpoint() override {
    if (fakeOwner != nullptr) ++fakeOwner->destroyed;
  }
  unsigned GetDefaultPort(bool outgoing, unsigned port) override {
    defaultPortAsked.push_back({outgoing, port});
    return defaultPort;
  }
  bool ServeConnection() override {
    CSTSocket::ServeConnection();
    if (fakeOwner != nullptr && fakeOwner->serve) fakeOwner->serve(*this);
    return true;
  }
  using CSTSocket::Listener;
  using CSTSocket::ReleaseServedConnection;

  FakeOwner* fakeOwner;
  unsigned defaultPort;
  std::vector<std::pair<bool, unsigned>> defaultPortAsked;
};

inline std::unique_ptr<CSTSocket> FakeOwner::NewConnection(bool perConnectionThread) {
  return std::make_unique<TestEndpoint>(this, perConnectionThread);
}

// A connected pair of local stream sockets: one end for the endpoint, the other for the test.
struct SocketPair {
  int mine = -1, peer = -1;
  explicit SocketPair(int flags = SOCK_NONBLOCK) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | flags, 0, fds) == 0) {
      mine = fds[0];
      peer = fds[1];
    }
  }
  ~SocketPair() {
    // mine belongs to the socket object once attached
    if (peer >= 0) close(peer);
  }
  void ClosePeer() {
    if (peer >= 0) close(peer);
    peer = -1;
  }
};

// A plain blocking client connected to 127.0.0.1:port, or -1.
int ConnectClient(unsigned port);
// The local port of a socket object.
unsigned LocalPort(const CAsyncSocket& socket);
// Reads until the peer closes (or the time is up).
std::string ReadAll(int fd, int milliseconds = 3000);
