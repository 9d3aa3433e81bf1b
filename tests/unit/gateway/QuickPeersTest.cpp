// When a tunnel's wait looks at its sockets before it sleeps: only for the answer of a side that
// answered quickly last time, never for a block waiting for room.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "service/wwwsocket/QuickPeers.h"

namespace {

using std::chrono::microseconds;

constexpr microseconds kFast{30};
constexpr microseconds kSlow{5000};

// One wait: which side came with bytes and after how long; then the look the next wait gets.
struct Wait {
  bool browser;
  bool upstream;
  microseconds waited;
  bool looks;
};

struct Case {
  const char* name;
  std::vector<Wait> waits;
};

TEST(QuickPeers, LooksOnlyForTheAnswerOfASideThatAnsweredQuickly) {
  const Case cases[] = {
      {"both peers quick: a ping-pong looks both ways once each has answered quickly",
       {{true, false, kFast, false},
        {false, true, kFast, true},
        {true, false, kFast, true},
        {false, true, kFast, true}}},
      {"a slow server behind a quick browser: a look for the browser's answer, none for the server's",
       {{true, false, kFast, false},
        {false, true, kSlow, true},
        {true, false, kFast, false},
        {false, true, kSlow, true},
        {true, false, kFast, false}}},
      {"a quick server behind a slow browser: the look is for the server's answer only",
       {{true, false, kSlow, false},
        {false, true, kFast, false},
        {true, false, kSlow, true},
        {false, true, kFast, false}}},
      {"a peer that turns slow stops the look for its answer, and starts it again once quick",
       {{true, false, kFast, false},
        {false, true, kFast, true},
        {true, false, kFast, true},
        {false, true, kSlow, true},
        {true, false, kFast, false},
        {false, true, kFast, true}}},
      {"exactly the look's length still counts as quick",
       {{true, false, QuickPeers::kLook, false}, {false, true, QuickPeers::kLook, true}}},
      {"a wait that found neither side readable (room to send) changes nothing",
       {{true, false, kFast, false}, {false, true, kFast, true}, {false, false, kSlow, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuickPeers quick;
    EXPECT_EQ(quick.Look(false), microseconds{0}) << "a new tunnel sleeps in its first wait";
    int step = 0;
    for (const Wait& w : c.waits) {
      quick.Found(w.browser, w.upstream, w.waited);
      EXPECT_EQ(quick.Look(false), w.looks ? QuickPeers::kLook : microseconds{0}) << "after wait " << step;
      EXPECT_EQ(quick.Look(true), microseconds{0}) << "a block waiting for room awaits no answer, after wait " << step;
      ++step;
    }
  }
}

}  // namespace
