// The counters fed by finished requests from many workers at once: the figures shown are exactly
// what was counted, and the last requests are the newest, newest first.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/status/GatewayCounters.h"

namespace {

// A name that was never counted gives 0, just like one counted zero times, so a check that expects
// a figure fails plainly when its entry is missing.
std::uint64_t Named(const NamedCounts& counts, const std::string& name) {
  for (const auto& [key, count] : counts) {
    if (key == name) return count;
  }
  return 0;
}

TEST(GatewayCounters, FiguresFromManyThreadsAddUpAndTheLastRequestsAreTheNewest) {
  struct Kind {
    const char* route;
    int status;
    Refusal refusal;
    const char* failure;
    std::int64_t durationMs;
  };
  // The second kind has an empty route and status 0. The counters are expected to file both under
  // "none" rather than under an empty name or "0".
  const Kind kinds[] = {
      {"forward", 200, Refusal::kNone, "", 3},
      {"", 0, Refusal::kBadRequest, "", 0},  // no route, no answer
      {"tunnel", 502, Refusal::kNone, "no answer head", 2000},
  };
  GatewayCounters counters;
  constexpr int kThreads = 8, kEach = 300;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // 300 is a multiple of 3, so whatever offset t gives, each worker counts each kind 100
        // times. Eight workers make 800 of each, 2400 in all. Changing kEach to a number that 3
        // does not divide would break the sums below.
        const Kind& kind = kinds[(t + i) % 3];
        AccessRecord record;
        record.route = kind.route;
        record.outcome.status = kind.status;
        record.outcome.refusal = kind.refusal;
        record.outcome.upstreamFailure = kind.failure;
        record.durationMs = kind.durationMs;
        record.bytes = 10;
        record.bytesUp = 1;
        record.url = "http://busy/";
        counters.CountRequest(record);
      }
    });
  // The busy requests must all be counted before the 60 that follow, or some could land among the
  // newest.
  for (std::thread& worker : workers) worker.join();
  // Then one at a time: these are the last ones.
  for (int i = 0; i < 60; ++i) {
    AccessRecord record;
    record.route = "forward";
    record.outcome.status = 200;
    record.url = "http://last/" + std::to_string(i);
    counters.CountRequest(record);
  }

  StatusSnapshot snapshot;
  counters.Fill(snapshot);
  constexpr std::uint64_t kBusy = kThreads * kEach, kEachKind = kBusy / 3;
  EXPECT_EQ(Named(snapshot.requestsByRoute, "forward"), kEachKind + 60);
  EXPECT_EQ(Named(snapshot.requestsByRoute, "tunnel"), kEachKind);
  EXPECT_EQ(Named(snapshot.requestsByRoute, "none"), kEachKind);
  EXPECT_EQ(Named(snapshot.answersByCode, "200"), kEachKind + 60);
  EXPECT_EQ(Named(snapshot.answersByCode, "502"), kEachKind);
  EXPECT_EQ(Named(snapshot.answersByCode, "none"), kEachKind);
  EXPECT_EQ(snapshot.refusalsByReason, (NamedCounts{{std::string(RefusalName(Refusal::kBadRequest)), kEachKind}}));
  EXPECT_EQ(snapshot.upstreamFailuresByReason, (NamedCounts{{"no answer head", kEachKind}}));
  EXPECT_EQ(snapshot.durations.count, kBusy + 60);
  // One request of each kind takes 3 + 0 + 2000 ms, which is 2.003 s, and there are 800 of each.
  // The last 60 set no duration and are expected to add nothing.
  EXPECT_DOUBLE_EQ(snapshot.durations.sumSeconds, kEachKind * 2.003);
  // The buckets are cumulative: the first holds the 860 requests of no measured duration, the last
  // one all 2460.
  EXPECT_EQ(snapshot.durations.buckets[0], kEachKind + 60) << "1 ms: the unanswered and the last ones";
  EXPECT_EQ(snapshot.durations.buckets[kDurationBucketCount - 1], kBusy + 60);
  EXPECT_EQ(snapshot.bytesToBrowsers, kBusy * 10);
  EXPECT_EQ(snapshot.bytesFromBrowsers, kBusy);

  ASSERT_EQ(snapshot.recent.size(), GatewayCounters::kRecentRequests);
  // Newest first means that index 0 is request 59. This holds only while kRecentRequests is at
  // most 60, since beyond that the list would reach back into the busy requests.
  for (std::size_t i = 0; i < snapshot.recent.size(); ++i)
    EXPECT_EQ(snapshot.recent[i].url, "http://last/" + std::to_string(59 - i));
}

}  // namespace
