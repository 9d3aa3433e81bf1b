/*
 * Turns the gateway's current state into text, either as name and value pairs or as one line. Both
 * take the link's state from a single LinkStatusNow call, but its name from the settings as they
 * stand when read.
 */
#include "service/gateway/GatewayStatus.h"

#include "common/Text.h"
#include "packaging/InstallPaths.h"
#include "service/gateway/GatewayServer.h"
#include "settings/SettingsTable.h"

namespace {

// Just 1 takes the singular, so 0 gives "0 browsers".
std::string Counted(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + ' ' + (count == 1 ? one : many);
}

}  // namespace

std::string LinkName() {
  // Type 0 wins over a dial-up entry that is still stored: the entry is not even read.
  if (Read(kConnectionType) == 0) return "LAN";
  const std::string entry = Read(kDialUpService);
  return entry.empty() ? "no dial-up entry" : entry;
}

std::vector<std::pair<std::string, std::string>> GatewayStatusFields(GatewayServer& server) {
  const auto uptime = Time::GetCurrentTime().GetTime() - server.StartTime().GetTime();
  // Taken once, so that "link" and "since" describe the same moment even if the link changes
  // meanwhile.
  const LinkStatus link = server.LinkStatusNow();
  return {
      {"rate", ShortestDecimal(Read(kHourlyRate, false))},
      {"version", std::string(kProductVersion)},
      {"uptime", std::to_string(uptime)},
      {"link", std::string(LinkStateName(link.link))},
      {"since", std::to_string(link.since)},
      {"entry", LinkName()},
      {"browsers", std::to_string(server.OpenConnectionCount())},
      {"accounts", std::to_string(server.Accounts().Count())},
  };
}

std::string ServiceStatusLine(GatewayServer& server) {
  const LinkStatus link = server.LinkStatusNow();
  // The start time is shown just while dialling; any other state puts the name in brackets.
  const std::string state = link.link == LinkState::Dialling
                                ? "dialling " + LinkName() + " since " + Time(link.since).Format("%H:%M:%S")
                                : "link " + std::string(LinkStateName(link.link)) + " (" + LinkName() + ")";
  return state + ", " + Counted(server.OpenConnectionCount(), "browser", "browsers") + ", " +
         Counted(server.Accounts().Count(), "account", "accounts");
}
