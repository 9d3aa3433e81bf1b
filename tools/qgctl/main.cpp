// qgctl: the operator's console from a shell.
//   qgctl [--host H] [--port P] [--json] list | give ADDR DURATION | end ADDR | set ADDR DATE TIME
//         | rate [VALUE] | status
// Exit 0 on success; otherwise a one-line reason on stderr and the exit code of its kind.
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
      std::cout << (i ? ",\n " : "\n ") << "{\"address\": " << JsonString(a.address)
                << ", \"seconds_left\": " << a.secondsLeft << ", \"expiry\": " << JsonString(FormatIsoTime(a.expiry))
                << ", \"activated\": " << JsonString(FormatIsoTime(a.activated))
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string host = "127.0.0.1";
  unsigned port = 0;
  bool json = false;
  std::size_t i = 0;
  for (; i < args.size() && args[i].rfind("--", 0) == 0; ++i) {
    if (args[i] == "--json") {
      json = true;
    } else if ((args[i] == "--host" || args[i] == "--port") && i + 1 < args.size()) {
      if (args[i] == "--host") {
        host = args[++i];
      } else {
        char* end = nullptr;
        const unsigned long value = std::strtoul(args[++i].c_str(), &end, 10);
        if (*end != '\0' || value == 0 || value > 65535) return Usage("not a port: " + args[i]);
        port = static_cast<unsigned>(value);
      }
    } else if (args[i] == "--help") {
      std::cout << kUsage << "\n";
      return 0;
    } else {
      return Usage("unknown option " + args[i]);
    }
  }
  if (i == args.size()) return Usage("no command");
  const std::string command = args[i];
  const std::vector<std::string> operands(args.begin() + static_cast<long>(i) + 1, args.end());
  if (port == 0) port = DefaultAdminPort();
  AdminClient client(host, port);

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
    return Done(json, "gave " + FormatHoursMinutes(seconds) + " to " + operands[0]);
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
    return result.Ok() ? Done(json, operands[0] + " may browse until " + FormatLocalTime(expiry.GetTime()))
                       : Failed(result);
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
