// One finished browser request as the access log, the status page's last requests and the
// counters see it.
#pragma once

#include <cstdint>
#include <string>

struct AccessRecord {
  std::int64_t startMs = 0;     // when the request's connection was taken, ms since 1970 (UTC)
  std::int64_t durationMs = 0;  // from then to its end
  std::string client;           // the browser's machine
  std::string result;           // Squid's result code: TCP_MISS, TCP_TUNNEL, TCP_DENIED, NONE
  int status = 0;               // the HTTP status the browser got; 0 when none was sent
  std::int64_t bytes = 0;       // bytes sent to the browser
  std::int64_t bytesUp = 0;     // bytes received from the browser
  std::string method;           // "-" when the head did not parse
  std::string url;              // host:port for a CONNECT
  std::string hierarchy;        // DIRECT/<host>, FIRSTUP_PARENT/<proxy> or HIER_NONE/-
  std::string contentType;      // the answer's media type, "-" when none
  std::string route;            // how the gateway served it ("forward", "tunnel", ...)
  std::string refusal;          // why the gateway refused it ("no access", ...); "" when it did not
  std::string upstreamFailure;  // why the upstream failed it ("connect failed", ...); "" when it did not
};
