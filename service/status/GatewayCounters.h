// The gateway's counters since its start (requests by how they were served, refusals by reason,
// bytes both ways) and its last requests, fed by each finished request from any thread. The dials
// are the link's own record.
//
// Every request counts itself on its worker: the counters are in parts, a thread counting into its
// own part (ThreadPart), so workers do not wait for one another; the figures shown are the sums of
// the parts. The last requests are a ring of slots, one request per slot, each with its own lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "service/status/StatusSnapshot.h"

class GatewayCounters {
 public:
  static constexpr std::size_t kRecentRequests = 50;

  void CountRequest(const AccessRecord& record);

  // Fills the counters' part of the snapshot.
  void Fill(StatusSnapshot& snapshot) const;

 private:
  static constexpr std::size_t kParts = 16;
  // One part of the counters, on a cache line of its own.
  struct alignas(64) Part {
    mutable std::mutex lock;
    std::map<std::string, std::uint64_t, std::less<>> routes;            // guarded by lock
    std::map<std::string, std::uint64_t, std::less<>> refusals;          // guarded by lock
    std::map<std::string, std::uint64_t, std::less<>> codes;             // guarded by lock
    std::map<std::string, std::uint64_t, std::less<>> upstreamFailures;  // guarded by lock
    std::uint64_t buckets[kDurationBucketCount] = {};                    // guarded by lock
    std::uint64_t requests = 0;                                          // guarded by lock
    std::uint64_t durationMs = 0;  // the sum, in whole milliseconds as measured; guarded by lock
  };
  // The request numbered `number` (from 1, in the order they were counted) in the slot numbered
  // `number` modulo kRecentRequests, unless a later one is there already. A slot's copy reuses
  // what the record it replaces had allocated.
  struct Slot {
    mutable std::mutex lock;
    std::uint64_t number = 0;  // 0: empty; guarded by lock
    AccessRecord record;       // guarded by lock
  };

  std::array<Part, kParts> parts_;
  std::array<Slot, kRecentRequests> recent_;
  std::atomic<std::uint64_t> counted_{0};  // only its order matters: relaxed
  std::atomic<std::uint64_t> bytesFromBrowsers_{0};
  std::atomic<std::uint64_t> bytesToBrowsers_{0};
};
