// One finished browser request as the access log, the status page's last requests and the
// counters see it.
#pragma once

#include <cstdint>
#include <string>

#include "service/wwwsocket/Outcome.h"

struct AccessRecord {
  std::int64_t startMs = 0;     // when the request's connection was taken, ms since 1970 (UTC)
  std::int64_t durationMs = 0;  // from then to its end
  std::string client;           // the browser's machine
  std::int64_t bytes = 0;       // bytes sent to the browser
  std::int64_t bytesUp = 0;     // bytes received from the browser
  std::string method;           // "-" when the head did not parse
  std::string url;              // host:port for a CONNECT
  std::string route;            // how the gateway served it ("forward", "tunnel", ...)
  Outcome outcome;              // the answer, the refusal, the result and where the answer came from
};
