// When a tunnel's wait first looks at its sockets without sleeping. A peer on this machine or
// next to it answers in tens of microseconds, about what putting the tunnel's thread to sleep and
// waking it again costs: a ping-pong pays that on every block unless the thread stays awake for
// the answer. A peer further away takes longer, and looking for its answer only burns processor
// time; so the tunnel looks only while it awaits the answer of a side whose last bytes came
// within the look's length.
#pragma once

#include <chrono>

class QuickPeers {
 public:
  static constexpr std::chrono::microseconds kLook{100};
  enum Side { kBrowser, kUpstream };

  // The look for the next wait: none while a block waits for room (no answer is awaited then),
  // kLook while the side the last block went to answered quickly last time.
  std::chrono::microseconds Look(bool blockPending) const;
  // A wait that lasted `waited` found these sides with bytes (or their end) to read: the block
  // from one goes to the other, whose answer the tunnel awaits next.
  void Found(bool browserReadable, bool upstreamReadable, std::chrono::microseconds waited);

 private:
  bool quick_[2] = {false, false};
  Side awaited_ = kBrowser;
};
