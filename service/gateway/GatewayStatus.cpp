#include "service/gateway/GatewayStatus.h"

#include "common/Text.h"
#include "packaging/InstallPaths.h"
#include "service/gateway/GatewayServer.h"
#include "settings/SettingsTable.h"

namespace {

std::string Counted(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + ' ' + (count == 1 ? one : many);
}

}  // namespace

std::string LinkName() {
  if (Read(kConnectionType) == 0) return "LAN";
  const std::string entry = Read(kDialUpService);
  return entry.empty() ? "no dial-up entry" : entry;
}

std::vector<std::pair<std::string, std::string>> GatewayStatusFields(GatewayServer& server) {
  const auto uptime = Time::GetCurrentTime().GetTime() - server.StartTime().GetTime();
  return {
      {"rate", ShortestDecimal(Read(kHourlyRate, false))},
      {"version", std::string(kProductVersion)},
      {"uptime", std::to_string(uptime)},
      {"link", server.IsLinkUp() ? "up" : "down"},
      {"entry", LinkName()},
      {"browsers", std::to_string(server.OpenConnectionCount())},
      {"accounts", std::to_string(server.Accounts().Count())},
  };
}

std::string ServiceStatusLine(GatewayServer& server) {
  return std::string("link ") + (server.IsLinkUp() ? "up" : "down") + " (" + LinkName() + "), " +
         Counted(server.OpenConnectionCount(), "browser", "browsers") + ", " +
         Counted(server.Accounts().Count(), "account", "accounts");
}
