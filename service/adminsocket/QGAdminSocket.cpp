// The administration protocol on the gateway's thread: one command line per request, one reply.
#include "service/adminsocket/QGAdminSocket.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "access/IPRange.h"
#include "common/DateTime.h"
#include "common/IPv4Address.h"
#include "common/Text.h"
#include "common/Time.h"
#include "platform/diagnostics/DiagnosticLog.h"
#include "service/gateway/GatewayServer.h"
#include "service/settings/Settings.h"

namespace {

constexpr std::string_view kOk = "OK\r\n";
constexpr std::string_view kError = "ERROR\r\n";
constexpr std::string_view kSetupFailed = "ERROR - Failed to setup machine\r\n";
constexpr std::string_view kDefaultPermittedPeer = "127.0.0.1";

// Splits at the first space: before it, and after it; without one, "" and the whole text.
void SplitAtSpace(std::string_view text, std::string_view& before, std::string_view& after) {
  const auto space = text.find(' ');
  if (space == std::string_view::npos) {
    before = {};
    after = text;
  } else {
    before = text.substr(0, space);
    after = text.substr(space + 1);
  }
}

bool InTimeRange(const Time& time) { return time.GetTime() >= 0 && time.GetTime() <= INT32_MAX; }

}  // namespace

QGAdminSocket::QGAdminSocket(GatewayServer* server, bool perConnectionThread)
    : CSTSocket(server, perConnectionThread), server_(server) {}

QGAdminSocket::~QGAdminSocket() = default;

void QGAdminSocket::OnReceive(int errorCode) {
  if (errorCode != 0) return;
  int count = 0;
  ReceiveChunk(count, false);
}

void QGAdminSocket::OnConnect(int /*errorCode*/) {}

// A connection whose peer has gone is closed and released on this thread.
void QGAdminSocket::OnClose(int /*errorCode*/) { Release(); }

std::unique_ptr<CSTSocket> QGAdminSocket::AcceptConnection() {
  std::unique_ptr<CSTSocket> connection = NewSocket(true);
  SocketAddress peer;
  if (!Accept(*connection, &peer)) return nullptr;
  connection->SetAddressText(FormatAddress(peer.octets));
  return connection;
}

unsigned QGAdminSocket::GetDefaultPort(bool /*outgoing*/, unsigned port) {
  if ((port & 0xFFFF) != 0) return port;
  return static_cast<unsigned>(ReadSettingInt("Administration", "serverPort", 4));
}

bool QGAdminSocket::ReceiveOutgoing(int& count) { return ReceiveIntoBuffer(count) && count > 0; }

std::unique_ptr<CSTSocket> QGAdminSocket::NewSocket(bool perConnectionThread) {
  return std::make_unique<QGAdminSocket>(server_, perConnectionThread);
}

bool QGAdminSocket::ReceiveIncoming(int& count) {
  const bool received = ReceiveIntoBuffer(count);
  if (count == SOCKET_ERROR || count == 0) {
    // The peer closed, or the receive failed for good: the connection is done.
    if (count == 0 || !received) Release();
    return false;
  }
  // Appended as text: it ends at the first zero byte.
  command_.append(Buffer(), strnlen(Buffer(), static_cast<std::size_t>(count)));

  const auto end = command_.find("\r\n");
  if (end == std::string::npos) {
    if (command_.size() >= kMaxCommandText) {
      command_.clear();
      Release();
    }
    return true;
  }

  const auto space = command_.find(' ');
  const std::string_view text(command_);
  const std::string_view word = text.substr(0, space != std::string::npos ? space : end);
  // The argument runs to the last two characters of everything received: a second request
  // sent in the same packet spills into it.
  std::string_view argument;
  if (space != std::string::npos) {
    if (space + 1 < text.size() - 2) argument = text.substr(space + 1, text.size() - 2 - (space + 1));
  } else {
    argument = text.substr(0, text.size() - 2);
  }

  if (IsPermittedPeer(AddressText(), ReadSettingString("Administration", "permittedPeers", kDefaultPermittedPeer))) {
    RunCommand(word, argument);
  } else {
    DiagnosticLog("administration command from %s ignored: not in Administration\\permittedPeers",
                  AddressText().c_str());
  }
  command_.clear();
  return true;
}

void QGAdminSocket::RunCommand(std::string_view word, std::string_view argument) {
  if (word == "RQSTP") {
    const std::string reply = server_->ListMachines() + ".\r\n";
    SendAll(reply.data(), static_cast<int>(reply.size()), false);
  } else if (word == "SET") {
    SetCommand(argument);
  } else if (word == "GIVE") {
    GiveCommand(argument);
  } else if (word == "RATE") {
    RateCommand(argument);
  }
  // Any other command word does nothing and sends nothing.
}

void QGAdminSocket::SetCommand(std::string_view argument) {
  std::string_view address, rest, dateText, timeText;
  SplitAtSpace(argument, address, rest);
  SplitAtSpace(rest, dateText, timeText);

  int date[3] = {};  // day, month, year
  int time[3] = {};  // hour, minute, second
  bool readable = ScanThreeNumbers(dateText, '/', date) && ScanThreeNumbers(timeText, ':', time);
  Time expiry;
  if (readable) {
    // Numbers outside the calendar carry over; the day must fit the 32-bit count of seconds.
    const Time midnight(date[2], date[1], date[0], 0, 0, 0);
    readable = InTimeRange(midnight);
    if (readable) {
      expiry = Time(midnight.GetYear(), midnight.GetMonth(), midnight.GetDay(), time[0], time[1], time[2]);
      readable = InTimeRange(expiry);
    }
  }
  if (!readable) {
    SendAll(kError.data(), static_cast<int>(kError.size()), false);
    return;
  }
  SetMachineExpiry(std::string(address), expiry);
}

void QGAdminSocket::GiveCommand(std::string_view argument) {
  std::string_view address, secondsText;
  SplitAtSpace(argument, address, secondsText);
  const long long seconds = ScanDecimal(secondsText).Value();
  // An expiry is stored as a 32-bit count: a sum past its range is held at the range's ends.
  long long expiry = Time::GetCurrentTime().GetTime() + seconds;
  if (expiry > INT32_MAX) expiry = INT32_MAX;
  if (expiry < INT32_MIN) expiry = INT32_MIN;
  SetMachineExpiry(std::string(address), Time(expiry));
}

void QGAdminSocket::SetMachineExpiry(const std::string& address, Time expiry) {
  const std::string_view reply = server_->SetExpiry(address, expiry) ? kOk : kSetupFailed;
  SendAll(reply.data(), static_cast<int>(reply.size()), false);
}

void QGAdminSocket::RateCommand(std::string_view argument) {
  WriteRate("Machines", "hourlyRate", std::atof(std::string(argument).c_str()));
  SendAll(kOk.data(), static_cast<int>(kOk.size()), false);
}

void QGAdminSocket::Release() {
  if (released_) return;
  released_ = true;
  Close();
  ReleaseServedConnection(this);
}

bool QGAdminSocket::IsPermittedPeer(std::string_view address, std::string_view permittedPeers) {
  AddressOctets peer{};
  if (!ParseStrictAddress(address, peer)) return false;
  for (const std::string_view entry : SplitList(permittedPeers)) {
    const auto dash = entry.find('-');
    AddressOctets from{}, to{};
    if (dash == std::string_view::npos) {
      if (!ParseStrictAddress(entry, from)) continue;
      to = from;
    } else if (!ParseStrictAddress(entry.substr(0, dash), from) || !ParseStrictAddress(entry.substr(dash + 1), to)) {
      continue;
    }
    if (CompareAddresses(peer, from) >= 0 && CompareAddresses(peer, to) <= 0) return true;
  }
  return false;
}
