// What the status page and the metrics show, gathered at one moment.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/AccountRecord.h"
#include "platform/service/ProcessFigures.h"
#include "service/accesslog/AccessRecord.h"

struct OpenBrowser {
  std::string machine;
  std::string target;          // host:port, "" while the request is still being read
  std::int64_t bytesDown = 0;  // sent to the browser so far
  std::int64_t bytesUp = 0;    // received from it
  std::int64_t ageSeconds = 0;
};

using NamedCounts = std::vector<std::pair<std::string, std::uint64_t>>;

// The upper bounds of the request-duration histogram's buckets, in seconds (the last, +Inf, is
// the count).
inline constexpr double kDurationBuckets[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                              0.5,   1,      2.5,   5,    10,    30,   60};
inline constexpr std::size_t kDurationBucketCount = sizeof(kDurationBuckets) / sizeof(kDurationBuckets[0]);

// How long the finished requests took: cumulative counts per bucket, their count and sum.
struct DurationHistogram {
  std::uint64_t buckets[kDurationBucketCount] = {};
  std::uint64_t count = 0;
  double sumSeconds = 0;
};

struct StatusSnapshot {
  std::string version;
  std::int64_t now = 0;  // seconds since 1970
  std::int64_t uptimeSeconds = 0;
  // The link.
  std::string linkName;        // "LAN" or the dial-up entry
  std::string linkState;       // "up", "down", "dialling"
  std::int64_t linkSince = 0;  // seconds since 1970; 0 when not known
  std::int64_t hangUpIn = -1;  // seconds until the idle hang-up; -1 when none is due
  std::uint64_t dialFailures = 0;
  std::uint64_t dials = 0;
  // Now.
  std::vector<OpenBrowser> browsers;
  std::vector<AccountRecord> accounts;
  double rate = 0;
  // Since the start.
  NamedCounts requestsByRoute;
  NamedCounts refusalsByReason;
  NamedCounts answersByCode;  // "200", "503", ...; "none" when no answer was sent
  NamedCounts upstreamFailuresByReason;
  DurationHistogram durations;
  std::uint64_t bytesFromBrowsers = 0;
  std::uint64_t bytesToBrowsers = 0;
  std::uint64_t accessLogLost = 0;
  std::vector<AccessRecord> recent;  // the last requests, newest first
  ProcessFigures process;
};
