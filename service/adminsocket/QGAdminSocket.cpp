// The administration protocol on the gateway's thread: one command line per request, one reply.
#include "service/adminsocket/QGAdminSocket.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "access/IPRange.h"
#include "common/Text.h"
#include "common/Time.h"
#include "net/UpstreamPorts.h"
#include "platform/msgloop/MessageLoop.h"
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

// Four decimal octets "a.b.c.d", each 0..255, nothing around them.
bool ParseStrictAddress(std::string_view text, AddressOctets& octets) {
  for (int i = 0; i < 4; ++i) {
    if (text.empty()) return false;
    int value = 0;
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && digits < 3) {
      value = value * 10 + (text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || value > 255) return false;
    octets[i] = static_cast<std::uint8_t>(value);
    text.remove_prefix(digits);
    if (i < 3) {
      if (text.empty() || text.front() != '.') return false;
      text.remove_prefix(1);
    }
  }
  return text.empty();
}

std::string FormatAddress(const BYTE (&octets)[4]) {
  char text[16];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", octets[0], octets[1], octets[2], octets[3]);
  return text;
}

std::string PermittedPeers() {
  return ReadSettingString("Administration", "permittedPeers", kDefaultPermittedPeer);
}

// A connection that one of the gateway's own outgoing sockets opened: a browser's request aimed
// back at the gateway, which would otherwise come from a permitted address (127.0.0.1).
bool ComesFromThisGateway(const SocketAddress& peer, const SocketAddress& local) {
  const bool thisMachine = peer.octets[0] == 127 || std::equal(peer.octets, peer.octets + 4, local.octets);
  return thisMachine && IsUpstreamPort(peer.port);
}

}  // namespace

QGAdminSocket::QGAdminSocket(GatewayServer* server, bool perConnectionThread)
    : CSTSocket(server, perConnectionThread), server_(server) {}

QGAdminSocket::~QGAdminSocket() { StopIdleTimer(); }

void QGAdminSocket::OnReceive(int errorCode) {
  if (errorCode != 0) return;
  int count = 0;
  ReceiveChunk(count, false);
}

void QGAdminSocket::OnConnect(int /*errorCode*/) {}

// A connection whose peer has gone is closed and released on this thread.
void QGAdminSocket::OnClose(int /*errorCode*/) { Release(); }

// Only peers that may administer are kept: any other connection is closed at once, so that
// connections nobody may use cannot pile up.
std::unique_ptr<CSTSocket> QGAdminSocket::AcceptConnection() {
  std::unique_ptr<CSTSocket> connection = NewSocket(true);
  SocketAddress peer;
  if (!Accept(*connection, &peer)) return nullptr;
  connection->SetAddressText(FormatAddress(peer.octets));
  SocketAddress local;
  if (!connection->GetSockName(local) || ComesFromThisGateway(peer, local) ||
      !IsPermittedPeer(connection->AddressText(), PermittedPeers())) {
    connection->Close();
    return nullptr;
  }
  return connection;
}

bool QGAdminSocket::ServeConnection() {
  CSTSocket::ServeConnection();
  StartIdleTimer();
  return true;
}

// The idle timer is restarted by every receive; when it fires the connection is closed.
void QGAdminSocket::StartIdleTimer() {
  idleTimer_ = MessageLoop::Current().SetTimer(idleTimer_, kIdleLimitMs, [this](UINT) { Release(); });
}

void QGAdminSocket::StopIdleTimer() {
  if (idleTimer_ == 0) return;
  if (MessageLoop* loop = MessageLoop::CurrentIfAny()) loop->KillTimer(idleTimer_);
  idleTimer_ = 0;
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
  if (idleTimer_ != 0) StartIdleTimer();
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

  if (IsPermittedPeer(AddressText(), PermittedPeers())) {
    RunCommand(word, argument);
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

void QGAdminSocket::SendReply(std::string_view reply) {
  SendAll(reply.data(), static_cast<int>(reply.size()), false);
}

void QGAdminSocket::SetCommand(std::string_view argument) {
  std::string_view address, rest, dateText, timeText;
  SplitAtSpace(argument, address, rest);
  SplitAtSpace(rest, dateText, timeText);
  AddressOctets octets{};
  if (!ParseStrictAddress(address, octets)) {
    SendReply(kError);
    return;
  }

  int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  const std::string date(dateText);
  const std::string time(timeText);
  bool readable = std::sscanf(date.c_str(), "%d/%d/%d", &day, &month, &year) == 3 &&
                  std::sscanf(time.c_str(), "%d:%d:%d", &hour, &minute, &second) == 3;
  Time expiry;
  if (readable) {
    // Numbers outside the calendar carry over; the day must fit the 32-bit count of seconds.
    const Time midnight(year, month, day, 0, 0, 0);
    readable = InTimeRange(midnight);
    if (readable) {
      expiry = Time(midnight.GetYear(), midnight.GetMonth(), midnight.GetDay(), hour, minute, second);
      readable = InTimeRange(expiry);
    }
  }
  if (!readable) {
    SendReply(kError);
    return;
  }
  SetMachineExpiry(std::string(address), expiry);
}

void QGAdminSocket::GiveCommand(std::string_view argument) {
  std::string_view address, secondsText;
  SplitAtSpace(argument, address, secondsText);
  AddressOctets octets{};
  if (!ParseStrictAddress(address, octets)) {
    SendReply(kError);
    return;
  }
  // Leading decimal digits with an optional sign, as atol reads them; strtoll holds a number too
  // large for it at its range's end instead of overflowing.
  long long seconds = std::strtoll(std::string(secondsText).c_str(), nullptr, 10);
  // An expiry is stored as a 32-bit count: the sum, computed where it cannot overflow, is held at
  // that range's ends.
  constexpr long long kSpan = 1LL << 33;
  seconds = std::clamp(seconds, -kSpan, kSpan);
  const long long expiry = std::clamp<long long>(Time::GetCurrentTime().GetTime() + seconds, INT32_MIN, INT32_MAX);
  SetMachineExpiry(std::string(address), Time(expiry));
}

void QGAdminSocket::SetMachineExpiry(const std::string& address, Time expiry) {
  SendReply(server_->SetExpiry(address, expiry) ? kOk : kSetupFailed);
}

// A rate that is not a finite number (nan, inf, 1e400) would be shown on every page: refused.
void QGAdminSocket::RateCommand(std::string_view argument) {
  const double rate = std::atof(std::string(argument).c_str());
  if (!std::isfinite(rate)) {
    SendReply(kError);
    return;
  }
  WriteRate("Machines", "hourlyRate", rate);
  SendReply(kOk);
}

void QGAdminSocket::Release() {
  if (released_) return;
  released_ = true;
  StopIdleTimer();
  Close();
  ReleaseServedConnection(this);
}

bool QGAdminSocket::IsPermittedPeer(std::string_view address, std::string_view permittedPeers) {
  AddressOctets peer{};
  if (!ParseStrictAddress(address, peer)) return false;
  while (!permittedPeers.empty()) {
    const auto cut = permittedPeers.find(';');
    const std::string_view entry = Trim(permittedPeers.substr(0, cut));
    permittedPeers = cut == std::string_view::npos ? std::string_view() : permittedPeers.substr(cut + 1);
    if (entry.empty()) continue;
    const auto dash = entry.find('-');
    AddressOctets from{}, to{};
    if (dash == std::string_view::npos) {
      if (!ParseStrictAddress(entry, from)) continue;
      to = from;
    } else if (!ParseStrictAddress(Trim(entry.substr(0, dash)), from) ||
               !ParseStrictAddress(Trim(entry.substr(dash + 1)), to)) {
      continue;
    }
    if (CompareAddresses(peer, from) >= 0 && CompareAddresses(peer, to) <= 0) return true;
  }
  return false;
}
