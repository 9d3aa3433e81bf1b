/*
 * Drives the per-thread message loop through timers, posted tasks, quit, signals and socket
 * notifications, then checks the Event type on its own. Tests running on one thread share that
 * thread's loop, so whatever one leaves queued or registered can reach the next; several therefore
 * drain it first and remove their timers, watches or sockets at the end. Callbacks mostly write to
 * locals captured by reference, and the test pumps the loop until those locals show the expected
 * result.
 */
#include "platform/msgloop/MessageLoop.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/msgloop/Event.h"

namespace {

// Pumps the calling thread's loop until the condition holds or the time is up (a minute: only
// what never comes fails the test).
template <typename Condition>
bool PumpUntil(Condition condition, int milliseconds = 60000) {
  MessageLoop& loop = MessageLoop::Current();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  // PumpMessage can block while nothing is queued, so without this timer a condition that never
  // comes true would also keep the deadline from being checked.
  const UINT guard = loop.SetTimer(0, 10, [](UINT) {});  // wakes the wait now and then
  while (!condition() && std::chrono::steady_clock::now() < deadline) loop.PumpMessage();
  loop.KillTimer(guard);
  // Asked once more after the loop, so a condition met by the very last message counts even if the
  // deadline passed meanwhile.
  return condition();
}

// Pumps for a while, whatever arrives.
void PumpFor(int milliseconds) {
  bool over = false;
  MessageLoop& loop = MessageLoop::Current();
  const UINT stop = loop.SetTimer(0, static_cast<UINT>(milliseconds), [&](UINT) { over = true; });
  while (!over) loop.PumpMessage();
  // The callback refers to a local of this function, so the timer must be gone before returning.
  loop.KillTimer(stop);
}

TEST(MessageLoopTimers, FireRepeatedlyUntilKilledAndCarryTheirId) {
  MessageLoop& loop = MessageLoop::Current();
  std::vector<UINT> seen;
  UINT id = 0;
  // Id 0 asks the loop to choose a nonzero id, which the callback then receives on each firing.
  id = loop.SetTimer(0, 10, [&](UINT fired) {
    seen.push_back(fired);
    if (seen.size() == 3) {
      EXPECT_TRUE(loop.KillTimer(fired));  // from inside its own callback
    }
  });
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(PumpUntil([&] { return seen.size() >= 3; }));
  // Six periods of 10 ms: a timer that survived its own KillTimer would add a fourth entry here.
  PumpFor(60);
  EXPECT_EQ(seen, (std::vector<UINT>{id, id, id}));
  EXPECT_FALSE(loop.KillTimer(id));
}

TEST(MessageLoopTimers, ChosenIdIsKeptAndSettingItAgainReplacesTheTimer) {
  MessageLoop& loop = MessageLoop::Current();
  int first = 0, second = 0;
  ASSERT_EQ(loop.SetTimer(1000, 10, [&](UINT) { ++first; }), 1000u);
  // The same nonzero id again: the new callback takes the place of the first instead of running
  // beside it.
  ASSERT_EQ(loop.SetTimer(1000, 10, [&](UINT) { ++second; }), 1000u);
  const UINT fresh = loop.SetTimer(0, 10, [](UINT) {});
  EXPECT_NE(fresh, 1000u);
  EXPECT_NE(fresh, 0u);
  // Both timers were given 10 ms, so by the second firing of the replacement a surviving first one
  // would have counted too.
  ASSERT_TRUE(PumpUntil([&] { return second >= 2; }));
  EXPECT_EQ(first, 0);
  EXPECT_TRUE(loop.KillTimer(1000));
  EXPECT_TRUE(loop.KillTimer(fresh));
}

TEST(MessageLoopPosting, TasksFromOtherThreadsRunInOrderOnTheLoopThread) {
  MessageLoop& loop = MessageLoop::Current();
  const auto loopThread = std::this_thread::get_id();
  std::vector<int> order;  // touched on the loop thread only
  bool allOnLoopThread = true;
  std::thread poster([&] {
    for (int i = 0; i < 200; ++i) {
      // The index is copied because the task runs after the loop variable has moved on; the rest
      // is captured by reference and outlives the tasks.
      loop.Post([&, i] {
        order.push_back(i);
        allOnLoopThread = allOnLoopThread && std::this_thread::get_id() == loopThread;
      });
    }
    // Posted as task 201, so the quit is requested only after the 200 pushes have run; Run then
    // returns its code, 7.
    loop.Post([&] { loop.PostQuitMessage(7); });
  });
  EXPECT_EQ(loop.Run(), 7);
  poster.join();
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(order[i], i);
  EXPECT_TRUE(allOnLoopThread);
}

TEST(MessageLoopPumping, PeekDoesNotRemoveAndQuitComesAfterQueuedMessages) {
  MessageLoop& loop = MessageLoop::Current();
  while (loop.PeekMessage()) loop.PumpMessage();  // leftovers of earlier tests
  EXPECT_FALSE(loop.PeekMessage());
  int ran = 0;
  loop.Post([&] { ++ran; });
  EXPECT_TRUE(loop.PeekMessage());
  EXPECT_TRUE(loop.PeekMessage());
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(loop.PumpMessage());
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(loop.PeekMessage());

  loop.Post([&] { ++ran; });
  // Called directly rather than from a task, yet the task queued before it still runs first,
  // taking ran from 1 to 2.
  loop.PostQuitMessage(3);
  EXPECT_TRUE(loop.PeekMessage());
  EXPECT_TRUE(loop.PumpMessage());  // the task first
  EXPECT_EQ(ran, 2);
  EXPECT_FALSE(loop.PumpMessage());  // then the quit, once
  EXPECT_FALSE(loop.PeekMessage());
}

TEST(MessageLoopPumping, EpollDescriptorIsReadableWhenAMessageIsReady) {
  MessageLoop& loop = MessageLoop::Current();
  while (loop.PeekMessage()) loop.PumpMessage();
  fd_set set;
  FD_ZERO(&set);
  FD_SET(loop.Fd(), &set);
  timeval zero{0, 0};
  // A zero timeout makes select a plain poll: 0 means nothing is ready, 1 that the loop's
  // descriptor is.
  EXPECT_EQ(select(loop.Fd() + 1, &set, nullptr, nullptr, &zero), 0);
  loop.Post([] {});
  // select overwrites the set with its result, so it has to be filled again before the next call.
  FD_ZERO(&set);
  FD_SET(loop.Fd(), &set);
  EXPECT_EQ(select(loop.Fd() + 1, &set, nullptr, nullptr, &zero), 1);
  while (loop.PeekMessage()) loop.PumpMessage();
}

TEST(MessageLoopThreads, EachThreadHasItsOwnLoop) {
  MessageLoop* mine = &MessageLoop::Current();
  MessageLoop* theirs = nullptr;
  MessageLoop* theirsBefore = mine;
  std::thread other([&] {
    // Must be asked before Current, which gives the thread its loop; starting from a non-null
    // value proves that the null came from this call.
    theirsBefore = MessageLoop::CurrentIfAny();
    theirs = &MessageLoop::Current();
  });
  other.join();
  EXPECT_EQ(theirsBefore, nullptr);
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(&MessageLoop::Current(), mine);
}

TEST(MessageLoopSignals, WatchedSignalsBecomeCallsOnTheLoopThread) {
  MessageLoop& loop = MessageLoop::Current();
  std::vector<int> seen;
  ASSERT_TRUE(loop.WatchSignals({SIGUSR1, SIGUSR2}, [&](int signo) { seen.push_back(signo); }));
  EXPECT_FALSE(loop.WatchSignals({SIGUSR1}, [](int) {}));  // one watch at a time
  // Sent from another thread to this one, as a terminal's Ctrl+C reaches the process.
  const pthread_t self = pthread_self();
  std::thread sender([self] { pthread_kill(self, SIGUSR2); });
  sender.join();
  EXPECT_TRUE(PumpUntil([&] { return !seen.empty(); }));
  EXPECT_EQ(seen, (std::vector<int>{SIGUSR2}));
  loop.UnwatchSignals();
  // Still blocked after the watch: a late signal stays pending instead of ending the process.
  pthread_kill(self, SIGUSR1);
  // sigpending reports signals that are blocked and waiting, so finding SIGUSR1 here shows the
  // block outlived the watch.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_TRUE(sigismember(&pending, SIGUSR1));
  // The new watch picks up the signal that was already pending, which brings seen from one entry
  // to two.
  EXPECT_TRUE(loop.WatchSignals({SIGUSR1}, [&](int signo) { seen.push_back(signo); }));
  EXPECT_TRUE(PumpUntil([&] { return seen.size() == 2; }));
  loop.UnwatchSignals();
}

// ---- socket table ----

struct Recorder : SocketNotify {
  // Each notification becomes its name and error code, such as "read 0", so order and count can be
  // compared in one go.
  std::vector<std::string> calls;
  void OnReceive(int e) override { calls.push_back("read " + std::to_string(e)); }
  void OnSend(int e) override { calls.push_back("write " + std::to_string(e)); }
  void OnAccept(int e) override { calls.push_back("accept " + std::to_string(e)); }
  void OnConnect(int e) override { calls.push_back("connect " + std::to_string(e)); }
  void OnClose(int e) override { calls.push_back("close " + std::to_string(e)); }
};

struct SocketPair {
  // -1 marks an end that is not open. A test that closes an end itself sets it back to -1, or the
  // destructor would close that number a second time.
  int mine = -1, peer = -1;
  SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) == 0) {
      mine = fds[0];
      peer = fds[1];
    }
  }
  ~SocketPair() {
    if (mine >= 0) close(mine);
    if (peer >= 0) close(peer);
  }
};

class SocketTable : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(pair.mine, 0);
    while (loop.PeekMessage()) loop.PumpMessage();
  }
  // Runs before the members are destroyed, so the loop lets go of the descriptor and the recorder
  // while both still exist.
  void TearDown() override { loop.DetachSocket(pair.mine); }
  void Drain() {
    while (loop.PeekMessage()) loop.PumpMessage();
  }
  MessageLoop& loop = MessageLoop::Current();
  SocketPair pair;
  Recorder recorder;
};

TEST_F(SocketTable, ReadIsNotifiedOnceUntilTheSocketIsReadAgain) {
  loop.AttachSocket(pair.mine, &recorder);
  ASSERT_TRUE(loop.SelectSocketEvents(pair.mine, FD_READ | FD_CLOSE));
  ASSERT_EQ(write(pair.peer, "abcdef", 6), 6);
  Drain();
  // Unread data does not keep the loop busy.
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"read 0"}));
  EXPECT_FALSE(loop.PeekMessage());

  char byte;
  ASSERT_EQ(read(pair.mine, &byte, 1), 1);
  // One of six bytes was read, so five remain and rearming yields a second notification without
  // new data arriving.
  loop.RearmSocket(pair.mine, FD_READ);
  Drain();
  EXPECT_EQ(recorder.calls.size(), 2u);  // data still waiting: read again

  char rest[8];
  ASSERT_EQ(read(pair.mine, rest, sizeof rest), 5);
  close(pair.peer);
  pair.peer = -1;
  // With the buffer empty and the peer gone, rearming read reports the close and not another read.
  loop.RearmSocket(pair.mine, FD_READ);
  Drain();
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"read 0", "read 0", "close 0"}));
  // Nothing after the close, even when read is enabled again.
  loop.RearmSocket(pair.mine, FD_READ);
  Drain();
  EXPECT_EQ(recorder.calls.size(), 3u);
}

TEST_F(SocketTable, CloseWaitsUntilPendingDataHasBeenOfferedForReading) {
  loop.AttachSocket(pair.mine, &recorder);
  ASSERT_TRUE(loop.SelectSocketEvents(pair.mine, FD_READ | FD_CLOSE));
  ASSERT_EQ(write(pair.peer, "xy", 2), 2);
  close(pair.peer);
  pair.peer = -1;
  Drain();
  // The recorder never reads the two bytes, so the close stays held back behind them.
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"read 0"}));
  EXPECT_FALSE(loop.PeekMessage());
}

TEST_F(SocketTable, WriteIsNotifiedOnceAfterSelectionAndAgainOnlyWhenRearmed) {
  loop.AttachSocket(pair.mine, &recorder);
  // A fresh pair has room in its send buffer, so the notification is due at once.
  ASSERT_TRUE(loop.SelectSocketEvents(pair.mine, FD_WRITE));
  Drain();
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"write 0"}));
  loop.RearmSocket(pair.mine, FD_WRITE);
  Drain();
  EXPECT_EQ(recorder.calls.size(), 2u);
}

TEST_F(SocketTable, NullOrRemovedEntryStopsDelivery) {
  struct Case {
    const char* name;
    bool remove;
  };
  for (const Case& c : {Case{"null", false}, Case{"removed", true}}) {
    SCOPED_TRACE(c.name);
    recorder.calls.clear();
    loop.AttachSocket(pair.mine, &recorder);
    ASSERT_TRUE(loop.SelectSocketEvents(pair.mine, FD_READ));
    ASSERT_EQ(write(pair.peer, "z", 1), 1);
    // Readiness is already noted here, so the change below must also stop a notification that is
    // on its way.
    ASSERT_TRUE(loop.PeekMessage());  // ready, not yet dispatched
    if (c.remove) {
      loop.DetachSocket(pair.mine);
    } else {
      loop.SetSocketObject(pair.mine, nullptr);
    }
    Drain();
    EXPECT_TRUE(recorder.calls.empty());
    EXPECT_EQ(loop.LookupSocket(pair.mine), nullptr);
    char byte;
    // Takes the byte out so that the second case starts with an empty socket.
    ASSERT_EQ(read(pair.mine, &byte, 1), 1);
  }
}

TEST_F(SocketTable, HandlerMayRemoveItsOwnEntry) {
  struct SelfRemoving : SocketNotify {
    MessageLoop* loop;
    int fd;
    int reads = 0;
    void OnReceive(int) override {
      ++reads;
      // The entry disappears while the loop is still inside its callback, so the loop must not
      // depend on it afterwards.
      loop->DetachSocket(fd);
    }
  } self;
  self.loop = &loop;
  self.fd = pair.mine;
  loop.AttachSocket(pair.mine, &self);
  ASSERT_TRUE(loop.SelectSocketEvents(pair.mine, FD_READ));
  ASSERT_EQ(write(pair.peer, "q", 1), 1);
  Drain();
  EXPECT_EQ(self.reads, 1);
  EXPECT_EQ(loop.LookupSocket(pair.mine), nullptr);
}

// ---- event ----

TEST(EventTest, WaitTimesOutUntilSetAndManualResetStaysSignalled) {
  // The first argument selects manual reset, the second the initial state, here not set.
  Event event(true, false);
  EXPECT_FALSE(event.Wait(10));
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    event.Set();
  });
  EXPECT_TRUE(event.Wait(60000));
  setter.join();
  // The earlier successful wait did not consume the signal; only Reset clears it.
  EXPECT_TRUE(event.Wait(0));
  event.Reset();
  EXPECT_FALSE(event.Wait(0));
}

TEST(EventTest, AutomaticResetReleasesOneWait) {
  // Automatic reset, set from the start: the first wait succeeds and clears it, so the second
  // times out at once.
  Event event(false, true);
  EXPECT_TRUE(event.Wait(0));
  EXPECT_FALSE(event.Wait(0));
}

}  // namespace
