#include "service/status/GatewayCounters.h"

#include <algorithm>

void GatewayCounters::CountRequest(const AccessRecord& record) {
  bytesFromBrowsers_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(record.bytesUp, 0)),
                               std::memory_order_relaxed);
  bytesToBrowsers_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(record.bytes, 0)),
                             std::memory_order_relaxed);
  std::lock_guard guard(lock_);
  ++routes_[record.route.empty() ? "none" : record.route];
  if (record.outcome.refusal != Refusal::kNone) ++refusals_[std::string(RefusalName(record.outcome.refusal))];
  if (!record.outcome.upstreamFailure.empty()) ++upstreamFailures_[record.outcome.upstreamFailure];
  ++codes_[record.outcome.status > 0 ? std::to_string(record.outcome.status) : "none"];
  const double seconds = static_cast<double>(std::max<std::int64_t>(record.durationMs, 0)) / 1000.0;
  for (std::size_t i = 0; i < kDurationBucketCount; ++i) {
    if (seconds <= kDurationBuckets[i]) ++durations_.buckets[i];
  }
  ++durations_.count;
  durations_.sumSeconds += seconds;
  recent_.push_front(record);
  if (recent_.size() > kRecentRequests) recent_.pop_back();
}

void GatewayCounters::Fill(StatusSnapshot& snapshot) const {
  snapshot.bytesFromBrowsers = bytesFromBrowsers_.load(std::memory_order_relaxed);
  snapshot.bytesToBrowsers = bytesToBrowsers_.load(std::memory_order_relaxed);
  std::lock_guard guard(lock_);
  snapshot.requestsByRoute.assign(routes_.begin(), routes_.end());
  snapshot.refusalsByReason.assign(refusals_.begin(), refusals_.end());
  snapshot.answersByCode.assign(codes_.begin(), codes_.end());
  snapshot.upstreamFailuresByReason.assign(upstreamFailures_.begin(), upstreamFailures_.end());
  snapshot.durations = durations_;
  snapshot.recent.assign(recent_.begin(), recent_.end());
}
