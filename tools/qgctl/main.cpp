// qgctl: the operator's console from a shell.
//   qgctl [--host H] [--port P] [--json] list | give ADDR DURATION | end ADDR | set ADDR DATE TIME
//         | rate [VALUE] | status
// Options may stand anywhere on the line (before or after the command), as --name value or
// --name=value; "--" ends them. Exit 0 on success; otherwise a one-line reason on stderr and the
// exit code of its kind.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "console/AccountText.h"
#include "console/AdminClient.h"

namespace {

constexpr const char* kUsage =
    "usage: qgctl [--host H] [--port P] [--json] list | give ADDR DURATION | end ADDR | set ADDR DATE TIME | "
    "rate [VALUE] | status";

// Exit codes, one per kind of failure.
constexpr int kExitError = 1;         // the gateway answered ERROR, or a reply that cannot be read
constexpr int kExitUsage = 2;         // the command line
constexpr int kExitConnect = 3;       // no such host, nothing listening, no route
constexpr int kExitNotPermitted = 4;  // the gateway will not be administered from here
constexpr int kExitTimeout = 5;       // no reply within 5 s
constexpr int kExitLost = 6;          // the connection ended in the middle of a reply

int ExitCode(AdminFailure failure) {
  switch (failure) {
    case AdminFailure::kNone: return 0;
    case AdminFailure::kNoSuchHost:
    case AdminFailure::kRefused:
    case AdminFailure::kUnreachable: return kExitConnect;
    case AdminFailure::kNotPermitted: return kExitNotPermitted;
    case AdminFailure::kTimedOut: return kExitTimeout;
    case AdminFailure::kLost: return kExitLost;
    case AdminFailure::kError:
    case AdminFailure::kBadReply: return kExitError;
  }
  return kExitError;
}

int Usage(const std::string& why) {
  std::cerr << "qgctl: " << why << "\n" << kUsage << "\n";
  return kExitUsage;
}

int Failed(const AdminResult& result) {
  std::cerr << "qgctl: " << result.message << "\n";
  return ExitCode(result.failure);
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Columns padded to their widest cell.
void PrintTable(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    std::cout << line << "\n";
  }
}

int List(AdminClient& client, bool json) {
  std::vector<AccountRecord> accounts;
  const AdminResult result = client.ListAccounts(accounts);
  if (!result.Ok()) return Failed(result);
  if (json) {
    std::cout << "[";
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      const AccountRecord& a = accounts[i];
      // A machine never given time has no limit: no time left to count and no expiry, rather
      // than the gateway's far-off mark; one never activated has no activation time.
      const bool noLimit = IsNoLimitExpiry(a.expiry);
      std::cout << (i ? ",\n " : "\n ") << "{\"address\": " << JsonString(a.address)
                << ", \"no_limit\": " << (noLimit ? "true" : "false")
                << ", \"seconds_left\": " << (noLimit ? "null" : std::to_string(a.secondsLeft))
                << ", \"expiry\": " << (noLimit ? "null" : JsonString(FormatIsoTime(a.expiry))) << ", \"activated\": "
                << (IsNeverActivatedTime(a.activated) ? "null" : JsonString(FormatIsoTime(a.activated)))
                << ", \"online\": " << (a.browsers > 0 ? "true" : "false")
                << ", \"state\": " << JsonString(StateText(StateOf(a))) << "}";
    }
    std::cout << (accounts.empty() ? "]\n" : "\n]\n");
    return 0;
  }
  std::vector<std::vector<std::string>> rows = {{"ADDRESS", "STATE", "LEFT", "EXPIRY", "ACTIVATED"}};
  for (const AccountRecord& a : accounts)
    rows.push_back({a.address, std::string(StateText(StateOf(a))), FormatTimeLeft(a.secondsLeft, a.expiry),
                    FormatLocalTime(a.expiry), FormatLocalTime(a.activated)});
  PrintTable(rows);
  return 0;
}

int Status(AdminClient& client, bool json) {
  StatusFields fields;
  const AdminResult result = client.Status(fields);
  if (!result.Ok()) return Failed(result);
  if (json) {
    std::cout << "{";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const auto& [name, value] = fields[i];
      const bool number =
          name == "rate" || name == "uptime" || name == "since" || name == "browsers" || name == "accounts";
      std::cout << (i ? ", " : "") << JsonString(name) << ": " << (number ? value : JsonString(value));
    }
    std::cout << "}\n";
    return 0;
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& [name, value] : fields) rows.push_back({name, value});
  PrintTable(rows);
  return 0;
}

int Done(bool json, const std::string& text) {
  std::cout << (json ? "{\"ok\": true}" : text) << "\n";
  return 0;
}

// After a GIVE or SET: the machine's record as the gateway now keeps it, so that what is printed
// is what was stored (the gateway keeps no expiry past 2038-01-19, and a duration under a minute
// is still a duration). `asked` is the time left asked for, or -1 when a date was given.
int Stored(AdminClient& client, bool json, const std::string& address, std::int64_t asked) {
  std::vector<AccountRecord> accounts;
  const AdminResult result = client.ListAccounts(accounts);
  const AccountRecord* record = nullptr;
  for (const AccountRecord& a : accounts) {
    if (a.address == address) record = &a;
  }
  if (!result.Ok() || record == nullptr) {
    // Done, but what was kept cannot be read back.
    const std::string why = result.Ok() ? "the gateway does not list it" : result.message;
    std::cerr << "qgctl: done; what the gateway stored for " << address << " cannot be shown: " << why << "\n";
    return Done(json, "done for " + address);
  }
  if (json) {
    std::cout << "{\"ok\": true, \"address\": " << JsonString(address) << ", \"seconds_left\": " << record->secondsLeft
              << ", \"expiry\": " << JsonString(FormatIsoTime(record->expiry)) << "}\n";
    return 0;
  }
  std::string text = address + " may browse until " + Time(record->expiry).Format("%Y-%m-%d %H:%M:%S");
  if (asked >= 0) text += " (" + FormatHoursMinutesSeconds(record->secondsLeft) + " from now)";
  // A few seconds go by between the request and the listing; a minute less is the gateway's cap.
  if (asked >= 0 && record->secondsLeft + 60 < asked) {
    text += ": the gateway keeps no later time, " + FormatHoursMinutesSeconds(asked) + " was asked";
  }
  std::cout << text << "\n";
  return 0;
}

// The command line: options wherever they stand, the rest in order.
struct CommandLine {
  std::string host = "127.0.0.1";
  unsigned port = 0;
  bool json = false;
  bool help = false;
  std::vector<std::string> words;
};

// An empty text when the line was read; otherwise why not.
std::string ReadCommandLine(const std::vector<std::string>& args, CommandLine& line) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      line.words.insert(line.words.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (arg.rfind("--", 0) != 0) {
      line.words.push_back(arg);
      continue;
    }
    const std::size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    if (name == "--json" || name == "--help") {
      if (equals != std::string::npos) return "option " + name + " takes no value";
      (name == "--json" ? line.json : line.help) = true;
      continue;
    }
    if (name != "--host" && name != "--port") return "unknown option " + arg;
    std::string value;
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return "option " + name + " needs a value";
    }
    if (name == "--host") {
      if (value.empty()) return "no host given to --host";
      line.host = value;
    } else {
      char* end = nullptr;
      const unsigned long number = std::strtoul(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || number == 0 || number > 65535) return "not a port: " + value;
      line.port = static_cast<unsigned>(number);
    }
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine line;
  if (const std::string why = ReadCommandLine({argv + 1, argv + argc}, line); !why.empty()) return Usage(why);
  if (line.help) {
    std::cout << kUsage << "\n";
    return 0;
  }
  if (line.words.empty()) return Usage("no command");
  const bool json = line.json;
  const std::string command = line.words.front();
  const std::vector<std::string> operands(line.words.begin() + 1, line.words.end());
  AdminClient client(line.host, line.port == 0 ? DefaultAdminPort() : line.port);

  const auto want = [&](std::size_t count) { return operands.size() == count; };
  if (command == "list" && want(0)) return List(client, json);
  if (command == "status" && want(0)) return Status(client, json);
  if (command == "give" && want(2)) {
    std::int64_t seconds = 0;
    if (!ParseDuration(operands[1], seconds)) return Usage("not a duration: " + operands[1] + " (90, 90m, 1h30m)");
    // Sent once: after a timeout the time may or may not have been given, and only the
    // operator can tell whether to give it again.
    const AdminResult result = client.Give(operands[0], seconds);
    if (result.failure == AdminFailure::kTimedOut) {
      std::cerr << "qgctl: " << result.message << "; the time may have been given: check with qgctl list\n";
      return kExitTimeout;
    }
    if (!result.Ok()) return Failed(result);
    return Stored(client, json, operands[0], seconds);
  }
  if (command == "end" && want(1)) {
    const AdminResult result = client.End(operands[0]);
    return result.Ok() ? Done(json, "ended the time of " + operands[0]) : Failed(result);
  }
  if (command == "set" && want(3)) {
    Time expiry;
    if (!ParseLocalDateTime(operands[1], operands[2], expiry))
      return Usage("not a date and time: " + operands[1] + " " + operands[2] + " (2026-12-31 18:30)");
    const AdminResult result = client.SetExpiry(operands[0], expiry);
    return result.Ok() ? Stored(client, json, operands[0], -1) : Failed(result);
  }
  if (command == "rate" && operands.size() <= 1) {
    if (operands.empty()) {
      double rate = 0;
      const AdminResult result = client.Rate(rate);
      if (!result.Ok()) return Failed(result);
      std::cout << (json ? "{\"rate\": " + FormatRateText(rate) + "}" : FormatRateText(rate)) << "\n";
      return 0;
    }
    char* end = nullptr;
    const double rate = std::strtod(operands[0].c_str(), &end);
    if (operands[0].empty() || *end != '\0' || !(rate >= 0) || rate > 1e12) return Usage("not a rate: " + operands[0]);
    const AdminResult result = client.SetRate(rate);
    return result.Ok() ? Done(json, "the hourly rate is " + FormatRateText(rate)) : Failed(result);
  }
  return Usage("unknown command or wrong operands: " + command);
}
