// The operator's side of the administration protocol, shared by QGAccounts and qgctl: one
// request per connection, its reply read to the end, every failure told apart and put in words
// that say what to change. A request is sent once and never repeated on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/AccountRecord.h"
#include "common/Time.h"

enum class AdminFailure {
  kNone,
  kNoSuchHost,    // the host name does not resolve
  kRefused,       // nothing listens on that port
  kUnreachable,   // no route to the host
  kNotPermitted,  // the gateway closed the connection at once: this computer may not administer
  kTimedOut,      // no (complete) reply in time
  kLost,          // the connection ended in the middle of a reply
  kError,         // the gateway answered ERROR
  kBadReply,      // a reply this client cannot read
};

struct AdminResult {
  AdminFailure failure = AdminFailure::kNone;
  std::string message;  // one line, for the operator; empty on success
  bool Ok() const { return failure == AdminFailure::kNone; }
};

using StatusFields = std::vector<std::pair<std::string, std::string>>;

class AdminClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

  AdminClient(std::string host, unsigned port, std::chrono::milliseconds timeout = kDefaultTimeout);

  // RQSTP: the addresses of the machine records.
  AdminResult ListAddresses(std::vector<std::string>& addresses);
  // ACCOUNTS: every record with its times and open connections.
  AdminResult ListAccounts(std::vector<AccountRecord>& accounts);
  // STATUS: "rate", "version", "uptime", "link", "since", "entry", "browsers", "accounts".
  AdminResult Status(StatusFields& fields);
  // The hourly rate, from STATUS.
  AdminResult Rate(double& rate);
  // GIVE: that many seconds from now.
  AdminResult Give(const std::string& address, std::int64_t seconds);
  // The machine's time ends now (GIVE 0).
  AdminResult End(const std::string& address);
  // SET: browsing until that local time.
  AdminResult SetExpiry(const std::string& address, Time expiry);
  // RATE.
  AdminResult SetRate(double rate);

  const std::string& Host() const { return host_; }
  unsigned Port() const { return port_; }

 private:
  // Sends the line (CR LF added) and reads one reply line, or, with `listing`, lines up to the
  // closing full stop (not kept).
  AdminResult Request(const std::string& line, bool listing, std::vector<std::string>& reply);
  // A request answered by one line, "OK" or ERROR....
  AdminResult Command(const std::string& line);
  std::string Where() const;

  std::string host_;
  unsigned port_;
  std::chrono::milliseconds timeout_;
};

// The administration port the gateway on this computer listens on: Administration\serverPort of
// the Entries store (the service's), else of the profile store (a gateway run as a program),
// else 4.
unsigned DefaultAdminPort();
