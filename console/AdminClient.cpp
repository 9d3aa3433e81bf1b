/*
 * Sends one request line to the gateway over a fresh TCP connection and turns the outcome into an
 * AdminResult. Each gateway operation ends in Request, directly or through Command for one-line
 * answers, and ListAccounts and Status then parse the lines it collected. Rate takes its value
 * from Status. Calls share only the host, port and timeout, so they need no particular order.
 * DefaultAdminPort stands apart and reads the local settings.
 */
#include "console/AdminClient.h"

#include <cstdio>
#include <cstdlib>

#include "console/AccountText.h"
#include "platform/asyncsocket/HostAddresses.h"
#include "platform/peeruser/PeerUser.h"
#include "platform/registry/RegistryAccess.h"
#include "platform/tcpclient/TcpClient.h"
#include "settings/SettingsTable.h"

namespace {

constexpr std::size_t kMaxReplyLines = 100000;  // a reply longer than this is not a gateway's

// Why a gateway on this computer closed the connection unanswered, when it is this user: on the
// gateway's own computer only root, the gateway's user and the registry folder's group may
// administer. The folder's owner stands for the gateway's user. Empty when this user is one of
// them, or the gateway is on another computer.
std::string LocalUserRefusal(const std::string& host) {
  SocketAddress address;
  // A host that does not resolve or is another machine gives no explanation, and Request then
  // falls back to its advice about permittedPeers.
  if (!ResolveHostAddress(host, address) || !IsThisMachineAddress(address)) return {};
  const std::string folder = RegistryFolder();
  std::uint32_t owner = 0;
  // If the owner cannot be read, user 0 (root) stands in for it, so no ordinary user is taken for
  // the owner.
  if (!FolderOwner(folder, owner)) owner = 0;
  const std::uint32_t me = ThisProcessUser();
  if (IsAdministratorUser(me, owner, folder)) return {};
  const std::string group = FolderGroupName(folder);
  return "on the gateway's computer only root, the gateway's own user and the members of the group " +
         (group.empty() ? std::string("that owns ") + folder : group + " (owner of " + folder + ")") +
         " may administer it, and the user " + UserNameOf(me) + " is none of them";
}

}  // namespace

AdminClient::AdminClient(std::string host, unsigned port, std::chrono::milliseconds timeout)
    : host_(std::move(host)), port_(port), timeout_(timeout) {}

// An IPv6 literal is put in brackets to keep its colons apart from the port's: host "::1" with
// port 4 becomes "[::1]:4".
std::string AdminClient::Where() const {
  const bool literal6 = host_.find(':') != std::string::npos;
  return (literal6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

// On success without listing, reply holds exactly one line, which Command relies on when it calls
// front(). On failure it may hold the lines that arrived before the failure.
AdminResult AdminClient::Request(const std::string& line, bool listing, std::vector<std::string>& reply) {
  reply.clear();
  // One deadline covers connecting, sending and every read, so a gateway that sends its lines
  // slowly cannot stretch the request beyond the timeout.
  const auto deadline = TcpClient::Clock::now() + timeout_;
  // Rounded up for the messages: 5000 ms gives 5, 1500 ms gives 2, and 1 ms gives 1 rather than 0.
  const auto seconds = std::to_string((timeout_.count() + 999) / 1000);
  TcpClient client;
  const TcpOutcome connected = client.Connect(host_, port_, deadline);
  switch (connected) {
    case TcpOutcome::kOk: break;
    case TcpOutcome::kNoSuchHost:
      return {AdminFailure::kNoSuchHost, "cannot find the host " + host_ + " (" + client.ErrorText() + ")"};
    case TcpOutcome::kRefused:
      return {AdminFailure::kRefused, "nothing accepts connections at " + Where() +
                                          ": is the gateway running there, and is its Administration\\serverPort " +
                                          std::to_string(port_) + "?"};
    case TcpOutcome::kUnreachable:
      return {AdminFailure::kUnreachable, "no route to " + Where() + " (" + client.ErrorText() + ")"};
    case TcpOutcome::kTimedOut:
      return {AdminFailure::kTimedOut, "no connection to " + Where() + " within " + seconds + " s"};
    default: return {AdminFailure::kRefused, "cannot connect to " + Where() + " (" + client.ErrorText() + ")"};
  }
  const TcpOutcome sent = client.SendAll(line + "\r\n", deadline);
  // A gateway that refuses this computer closes at once: the send may already see the reset.
  if (sent == TcpOutcome::kTimedOut)
    return {AdminFailure::kTimedOut, "the gateway at " + Where() + " took no request within " + seconds + " s"};
  for (;;) {
    std::string got;
    // A failed send is treated as if the read had failed that way, so a connection closed during
    // the send reaches the same explanation as one closed before the first reply line.
    const TcpOutcome read = sent == TcpOutcome::kOk ? client.ReadLine(got, deadline) : sent;
    // Only a close before any line counts as a refusal; after the first line of a listing it falls
    // through to kLost below.
    if (read == TcpOutcome::kClosed && reply.empty()) {
      const std::string user = LocalUserRefusal(host_);
      if (!user.empty())
        return {AdminFailure::kNotPermitted,
                "the gateway at " + Where() + " closed the connection without a reply: " + user};
      return {AdminFailure::kNotPermitted,
              "the gateway at " + Where() +
                  " closed the connection without a reply: this computer may not administer it; add its address "
                  "to Administration\\permittedPeers on the gateway"};
    }
    if (read == TcpOutcome::kTimedOut)
      return {AdminFailure::kTimedOut, "no reply from the gateway at " + Where() + " within " + seconds + " s"};
    if (read != TcpOutcome::kOk)
      return {AdminFailure::kLost,
              "the connection to " + Where() + " was lost before the reply was complete (" + client.ErrorText() + ")"};
    // The full stop ends a listing only; as a one-line reply it would be kept as text. A listing
    // that ends at once succeeds with an empty reply.
    if (listing && got == ".") return {};
    reply.push_back(std::move(got));
    if (!listing) return {};
    // Bounds the memory an endless listing can take: 100000 lines are accepted, and the next one
    // ends the request.
    if (reply.size() > kMaxReplyLines) return {AdminFailure::kBadReply, "the reply from " + Where() + " has no end"};
  }
}

// Only the exact line "OK" is success, while anything beginning with "ERROR" is a refusal whose
// full text is passed on. After kTimedOut or kLost the caller cannot tell whether the gateway
// carried out the command.
AdminResult AdminClient::Command(const std::string& line) {
  std::vector<std::string> reply;
  AdminResult result = Request(line, false, reply);
  if (!result.Ok()) return result;
  if (reply.front() == "OK") return {};
  if (reply.front().rfind("ERROR", 0) == 0)
    return {AdminFailure::kError, "the gateway answered \"" + reply.front() + "\"; nothing was changed"};
  return {AdminFailure::kBadReply, "the gateway answered \"" + reply.front() + "\", which is neither OK nor ERROR"};
}

AdminResult AdminClient::ListAddresses(std::vector<std::string>& addresses) {
  return Request("RQSTP", true, addresses);
}

// One unreadable line fails the whole call, and accounts then holds the records parsed before it.
// Callers should use the list only when the result is Ok.
AdminResult AdminClient::ListAccounts(std::vector<AccountRecord>& accounts) {
  accounts.clear();
  std::vector<std::string> lines;
  AdminResult result = Request("ACCOUNTS", true, lines);
  if (!result.Ok()) return result;
  for (const std::string& line : lines) {
    AccountRecord record;
    if (!ParseAccountLine(line, record))
      return {AdminFailure::kBadReply, "the gateway at " + Where() + " sent an account line that cannot be read"};
    accounts.push_back(std::move(record));
  }
  return {};
}

AdminResult AdminClient::Status(StatusFields& fields) {
  fields.clear();
  std::vector<std::string> lines;
  AdminResult result = Request("STATUS", true, lines);
  if (!result.Ok()) return result;
  for (const std::string& line : lines) {
    // Cut at the first space only, so a value may itself contain spaces. A line without a space
    // becomes a name with an empty value; order and repeated names are kept.
    const auto space = line.find(' ');
    if (space == std::string::npos) {
      fields.emplace_back(line, "");
    } else {
      fields.emplace_back(line.substr(0, space), line.substr(space + 1));
    }
  }
  return {};
}

AdminResult AdminClient::Rate(double& rate) {
  StatusFields fields;
  AdminResult result = Status(fields);
  if (!result.Ok()) return result;
  for (const auto& [name, value] : fields) {
    if (name != "rate") continue;
    char* end = nullptr;
    rate = std::strtod(value.c_str(), &end);
    // The number must fill the whole value: "2.5" is taken, while an empty value or "2.5x" is
    // passed over and the search goes on.
    if (end != value.c_str() && *end == '\0') return {};
  }
  return {AdminFailure::kBadReply, "the gateway at " + Where() + " did not report its rate"};
}

AdminResult AdminClient::Give(const std::string& address, std::int64_t seconds) {
  return Command("GIVE " + address + " " + std::to_string(seconds));
}

AdminResult AdminClient::End(const std::string& address) { return Give(address, 0); }

// Sends the expiry's local fields with the day first, for example "5/1/2027 9:05:00" for 5 January
// 2027; only minutes and seconds are padded to two digits.
AdminResult AdminClient::SetExpiry(const std::string& address, Time expiry) {
  char text[64];
  std::snprintf(text, sizeof text, "%d/%d/%d %d:%02d:%02d", expiry.GetDay(), expiry.GetMonth(), expiry.GetYear(),
                expiry.GetHour(), expiry.GetMinute(), expiry.GetSecond());
  return Command("SET " + address + " " + text);
}

// The shortest text that reads back as the same double keeps the rate exact, where a fixed number
// of decimals could round it.
AdminResult AdminClient::SetRate(double rate) { return Command("RATE " + FormatRateText(rate)); }

unsigned DefaultAdminPort() {
  // The fallback -1 lies outside 1 to 65535, so an absent entry is handled like an invalid one
  // such as 0 or 70000: the next source is tried. The order matters, since a valid port in the
  // Entries store hides the profile's.
  std::int32_t port = ReadEntryInt(kServerPort.section, kServerPort.name, -1);
  if (port <= 0 || port > 65535) port = GetProfileInt(kServerPort.section, kServerPort.name, -1);
  if (port <= 0 || port > 65535) port = kServerPort.defaultValue;
  return static_cast<unsigned>(port);
}
