/*
 * Tallies finished requests and merges the tallies into a status snapshot on demand. CountRequest
 * adds the byte totals to atomics, updates one part under that part's lock, then stores the record
 * in the ring slot its number selects. Fill visits the same parts and slots, one lock at a time,
 * so counting goes on while it runs. A snapshot is therefore not a single instant: its byte totals
 * can include a request that its routes do not yet show. No method holds two locks at once, so
 * there is no lock order to keep.
 */
#include "service/status/GatewayCounters.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <vector>

#include "common/ThreadPart.h"

namespace {

// The caller holds the part's lock. The map's transparent comparison finds a string_view directly,
// so a std::string is built only for a name's first count.
void Count(std::map<std::string, std::uint64_t, std::less<>>& counts, std::string_view name) {
  const auto it = counts.find(name);
  if (it != counts.end()) {
    ++it->second;
  } else {
    counts.emplace(std::string(name), 1);
  }
}

void Add(std::map<std::string, std::uint64_t>& sums, const std::map<std::string, std::uint64_t, std::less<>>& counts) {
  for (const auto& [name, count] : counts) sums[name] += count;
}

}  // namespace

void GatewayCounters::CountRequest(const AccessRecord& record) {
  // A negative size counts as 0; cast to unsigned, -1 would wrap and lower the total by one.
  bytesFromBrowsers_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(record.bytesUp, 0)),
                               std::memory_order_relaxed);
  bytesToBrowsers_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(record.bytes, 0)),
                             std::memory_order_relaxed);
  const std::int64_t durationMs = std::max<std::int64_t>(record.durationMs, 0);
  {
    Part& part = parts_[ThreadPart(kParts)];
    const std::lock_guard guard(part.lock);
    Count(part.routes, record.route.empty() ? std::string_view("none") : std::string_view(record.route));
    if (record.outcome.refusal != Refusal::kNone) Count(part.refusals, RefusalName(record.outcome.refusal));
    if (!record.outcome.upstreamFailure.empty()) Count(part.upstreamFailures, record.outcome.upstreamFailure);
    if (record.outcome.status > 0) {
      char code[12];
      const auto end = std::to_chars(code, code + sizeof code, record.outcome.status).ptr;
      Count(part.codes, std::string_view(code, static_cast<std::size_t>(end - code)));
    } else {
      Count(part.codes, "none");
    }
    const double seconds = static_cast<double>(durationMs) / 1000.0;
    // Buckets are cumulative: a duration counts in each bucket whose bound is at least as long.
    // One beyond the last bound enters no bucket, only the request count.
    for (std::size_t i = 0; i < kDurationBucketCount; ++i) {
      if (seconds <= kDurationBuckets[i]) ++part.buckets[i];
    }
    ++part.requests;
    part.durationMs += static_cast<std::uint64_t>(durationMs);
  }
  const std::uint64_t number = counted_.fetch_add(1, std::memory_order_relaxed) + 1;
  // Request 51 lands in slot 1 and replaces request 1. If request 1's thread comes late, the
  // number check below drops its record.
  Slot& slot = recent_[number % kRecentRequests];
  const std::lock_guard guard(slot.lock);
  if (slot.number > number) return;  // a request counted later has the slot already
  slot.number = number;
  slot.record = record;
}

void GatewayCounters::Fill(StatusSnapshot& snapshot) const {
  snapshot.bytesFromBrowsers = bytesFromBrowsers_.load(std::memory_order_relaxed);
  snapshot.bytesToBrowsers = bytesToBrowsers_.load(std::memory_order_relaxed);
  std::map<std::string, std::uint64_t> routes, refusals, codes, upstreamFailures;
  DurationHistogram durations;
  std::uint64_t durationMs = 0;
  for (const Part& part : parts_) {
    const std::lock_guard guard(part.lock);
    Add(routes, part.routes);
    Add(refusals, part.refusals);
    Add(codes, part.codes);
    Add(upstreamFailures, part.upstreamFailures);
    for (std::size_t i = 0; i < kDurationBucketCount; ++i) durations.buckets[i] += part.buckets[i];
    durations.count += part.requests;
    durationMs += part.durationMs;
  }
  // Converted once, after the whole milliseconds are summed, so rounding does not build up per
  // request.
  durations.sumSeconds = static_cast<double>(durationMs) / 1000.0;
  snapshot.requestsByRoute.assign(routes.begin(), routes.end());
  snapshot.refusalsByReason.assign(refusals.begin(), refusals.end());
  snapshot.answersByCode.assign(codes.begin(), codes.end());
  snapshot.upstreamFailuresByReason.assign(upstreamFailures.begin(), upstreamFailures.end());
  snapshot.durations = durations;
  // Newest first.
  std::vector<std::pair<std::uint64_t, AccessRecord>> recent;
  recent.reserve(kRecentRequests);
  for (const Slot& slot : recent_) {
    const std::lock_guard guard(slot.lock);
    if (slot.number != 0) recent.emplace_back(slot.number, slot.record);
  }
  // Slot order is not age order: after request 52 the slots begin 50, 51, 52, 3. Sorting runs on
  // copies, with no lock held.
  std::sort(recent.begin(), recent.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  snapshot.recent.clear();
  snapshot.recent.reserve(recent.size());
  for (auto& [number, record] : recent) snapshot.recent.push_back(std::move(record));
}
