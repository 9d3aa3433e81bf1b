#include "service/gateway/GatewayStatus.h"

#include <charconv>

#include "packaging/InstallPaths.h"
#include "service/gateway/GatewayServer.h"
#include "settings/SettingsTable.h"

namespace {

// The shortest text that reads back as the same number.
std::string FormatRate(double rate) {
  char text[64];
  const auto [end, error] = std::to_chars(text, text + sizeof text, rate);
  return error == std::errc() ? std::string(text, end) : std::string("0");
}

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
      {"rate", FormatRate(Read(kHourlyRate, false))},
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
