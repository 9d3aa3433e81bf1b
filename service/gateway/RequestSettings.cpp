#include "service/gateway/RequestSettings.h"

#include "settings/SettingsTable.h"

RequestSettings RequestSettings::Read() {
  RequestSettings settings;
  settings.useProxy = ::Read(kUseProxy) != 0;
  settings.proxyAddress = ::Read(kProxyAddress);
  settings.proxyPort = ::Read(kProxyPort);
  settings.proxyExceptions = ::Read(kProxyExceptions);
  settings.proxyExceptionChoice = ::Read(kProxyExceptionChoice);
  settings.allowLocalTargets = ::Read(kAllowLocalTargets) != 0;
  settings.tunnelPorts = ::Read(kTunnelPorts);
  settings.wwwServerPort = ::Read(kWwwServerPort);
  settings.requestSeconds = ::Read(kRequestSeconds);
  settings.maxHeaderBytes = ::Read(kMaxHeaderBytes);
  settings.specials = SpecialRequestTable::ReadTable();
  return settings;
}
