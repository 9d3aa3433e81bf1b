// The settings one browser request reads, read once when it starts: its route, its upstream and
// its limits follow the settings as they stood then, and a change applies to the next request.
// Tests build one by hand to try the request path without a registry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/gateway/SpecialRequests.h"

struct RequestSettings {
  // Connection: the upstream proxy and the hosts it is (not) used for.
  bool useProxy = false;
  std::string proxyAddress;
  std::int32_t proxyPort = 8080;
  std::string proxyExceptions;
  std::int32_t proxyExceptionChoice = 0;
  // Connection: what a request may reach.
  bool allowLocalTargets = false;
  std::string tunnelPorts = "443";
  std::int32_t wwwServerPort = 80;
  // Host: the limits of the request head.
  std::int32_t requestSeconds = 60;
  std::int32_t maxHeaderBytes = 65536;
  // SpecialRequests: the hosts answered with a local file, and the files.
  std::vector<SpecialRequest> specials;

  // The settings as they are stored now (the store of the gateway's mode).
  static RequestSettings Read();
};
