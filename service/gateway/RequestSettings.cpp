/*
 * Fills one RequestSettings from the stores, field by field. Settings that guard access go through
 * ReadGuarded, which watches the read and reports a failure; the result is kept, negated, in the
 * matching "Unread" flag. The other settings are read without that watch, so a failure there sets
 * no flag. Code that uses a guarded value must look at its flag first.
 */
#include "service/gateway/RequestSettings.h"

#include "service/accesslog/AccessLog.h"
#include "service/gateway/RegistryGuard.h"
#include "settings/Settings.h"

namespace {

// Reads one group of settings; true when its store could be read.
template <typename Body>
bool ReadGuarded(Body body, std::string_view setting) {
  // Must exist before body runs, because Failed() is asked about the reads made in between.
  SettingsReadCheck read;
  body();
  if (!read.Failed()) return true;
  ReportSettingsReadFailure(setting);
  return false;
}

}  // namespace

RequestSettings RequestSettings::Read() {
  RequestSettings settings;
  // The :: is needed: inside this member a plain Read would name RequestSettings::Read itself.
  settings.useProxy = ::Read(kUseProxy) != 0;
  settings.proxyAddress = ::Read(kProxyAddress);
  settings.proxyPort = ::Read(kProxyPort);
  settings.proxyExceptions = ::Read(kProxyExceptions);
  settings.proxyExceptionChoice = ::Read(kProxyExceptionChoice);
  settings.allowLocalTargetsUnread = !ReadGuarded([&] { settings.allowLocalTargets = ::Read(kAllowLocalTargets) != 0; },
                                                  "Connection\\allowLocalTargets");
  settings.tunnelPortsUnread =
      !ReadGuarded([&] { settings.tunnelPorts = ::Read(kTunnelPorts); }, "Connection\\tunnelPorts");
  // Whatever the failed read left behind is dropped, so no port list stands beside the flag.
  if (settings.tunnelPortsUnread) settings.tunnelPorts.clear();
  settings.wwwServerPort = ::Read(kWwwServerPort);
  settings.requestSeconds = ::Read(kRequestSeconds);
  settings.timeout = ::Read(kTimeout);
  settings.maxHeaderBytes = ::Read(kMaxHeaderBytes);
  settings.connectionLimitUnread =
      !ReadGuarded([&] { settings.maxConnections = ::Read(kMaxConnections); }, "Host\\maxConnections");
  settings.maxConnectionsPerMachine = ::Read(kMaxConnectionsPerMachine);
  // The list is filled while still mutable and then moved into the pointer to const, so holders of
  // the snapshot can share it without changing it.
  auto ranges = std::make_shared<AccessList>();
  int allowAll = 1;
  settings.admissionUnread = !ReadGuarded([&] { LoadAdmissionList(*ranges, allowAll); }, "Access\\allowAll");
  settings.allowAll = allowAll;
  settings.ranges = std::move(ranges);
  settings.specials = SpecialRequestTable::ReadTable();
  settings.statusHost = ::Read(kStatusHost);
  settings.permittedPeers = ::Read(kPermittedPeers);
  settings.setupDirectory = ::Read(kSetupDirectory);
  settings.hourlyRate = ::Read(kHourlyRate, false);
  settings.accessFile = AccessLog::FileName();
  return settings;
}
