// Every setting a browser request reads, read together: its admission, its route, its upstream,
// its limits and its pages follow the settings as they stood when it began, and a change applies
// to the next request. Read once per change of the registry (SettingsSource), not per request.
// Tests build one by hand to try the request path without a registry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "access/AccessList.h"
#include "service/gateway/SpecialRequests.h"
#include "settings/SettingsTable.h"

struct RequestSettings {
  // Connection: the upstream proxy and the hosts it is (not) used for.
  bool useProxy = false;
  std::string proxyAddress;
  std::int32_t proxyPort = kProxyPort.defaultValue;
  std::string proxyExceptions;
  std::int32_t proxyExceptionChoice = 0;
  // Connection: what a request may reach.
  bool allowLocalTargets = false;
  std::string tunnelPorts = std::string(kTunnelPorts.defaultValue);
  std::int32_t wwwServerPort = kWwwServerPort.defaultValue;
  // Host: the limits of the request head and of the open connections.
  std::int32_t requestSeconds = kRequestSeconds.defaultValue;
  // Host\timeout: the watchdog's limit in units of 500 ms, also how long a request waits for the link.
  std::int32_t timeout = kTimeout.defaultValue;
  std::int32_t maxHeaderBytes = kMaxHeaderBytes.defaultValue;
  std::int32_t maxConnections = kMaxConnections.defaultValue;
  std::int32_t maxConnectionsPerMachine = kMaxConnectionsPerMachine.defaultValue;
  // Access: the admission list, in stored order.
  std::int32_t allowAll = kAllowAll.defaultValue;
  std::shared_ptr<const AccessList> ranges = std::make_shared<AccessList>();
  // SpecialRequests: the hosts answered with a local file, and the files.
  std::vector<SpecialRequest> specials;
  // The status host, and who may see it (and administer).
  std::string statusHost = std::string(kStatusHost.defaultValue);
  std::string permittedPeers = std::string(kPermittedPeers.defaultValue);
  // The pages: the installation folder and the rate they show.
  std::string setupDirectory = std::string(kSetupDirectory.defaultValue);
  double hourlyRate = kHourlyRate.defaultValue;
  std::string accessFile;

  // The settings that guard something whose store could not be read: what they would allow is
  // refused (never the default taken in their place).
  bool admissionUnread = false;          // Access\allowAll, Access\ranges: every machine refused
  bool connectionLimitUnread = false;    // Host\maxConnections: no connection served
  bool allowLocalTargetsUnread = false;  // Connection\allowLocalTargets: no destination reached
  bool tunnelPortsUnread = false;        // Connection\tunnelPorts: no CONNECT
  bool AnyUnread() const {
    return admissionUnread || connectionLimitUnread || allowLocalTargetsUnread || tunnelPortsUnread;
  }

  // The settings as they are stored now (the store of the gateway's mode); each guarded setting
  // that could not be read is reported.
  static RequestSettings Read();
};
