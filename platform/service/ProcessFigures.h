// The figures of this process that scrapers expect of every exporter: the CPU time used, the
// resident memory, the descriptors open and allowed, and when it started.
#pragma once

#include <cstdint>

struct ProcessFigures {
  double cpuSeconds = 0;           // user and system time
  std::int64_t residentBytes = 0;  // resident set size
  std::int64_t openFds = 0;
  std::int64_t maxFds = 0;      // the soft limit of open descriptors
  double startTimeSeconds = 0;  // seconds since 1970 (UTC)
  bool read = false;            // false when /proc could not be read: none of the above is known
};

ProcessFigures ReadProcessFigures();
