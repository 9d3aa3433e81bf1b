// The gateway's counters since its start (requests by how they were served, refusals by reason,
// bytes both ways) and its last requests, fed by each finished request from any thread. The dials
// are the link's own record.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "service/status/StatusSnapshot.h"

class GatewayCounters {
 public:
  static constexpr std::size_t kRecentRequests = 50;

  void CountRequest(const AccessRecord& record);

  // Fills the counters' part of the snapshot.
  void Fill(StatusSnapshot& snapshot) const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::uint64_t> routes_;            // guarded by lock_
  std::map<std::string, std::uint64_t> refusals_;          // guarded by lock_
  std::map<std::string, std::uint64_t> codes_;             // guarded by lock_
  std::map<std::string, std::uint64_t> upstreamFailures_;  // guarded by lock_
  DurationHistogram durations_;                            // guarded by lock_
  std::deque<AccessRecord> recent_;                        // newest first; guarded by lock_
  std::atomic<std::uint64_t> bytesFromBrowsers_{0};
  std::atomic<std::uint64_t> bytesToBrowsers_{0};
};
