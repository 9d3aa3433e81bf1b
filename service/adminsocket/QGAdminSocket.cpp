// The administration protocol on the gateway's thread: one command line per request, one reply.
#include "service/adminsocket/QGAdminSocket.h"

#include <algorithm>
#include <cstring>

#include "common/AccountRecord.h"
#include "common/IPv4Address.h"
#include "common/Time.h"
#include "net/UpstreamPorts.h"
#include "platform/asyncsocket/HostAddresses.h"
#include "platform/diagnostics/DiagnosticLog.h"
#include "platform/msgloop/MessageLoop.h"
#include "platform/peeruser/PeerUser.h"
#include "platform/registry/RegistryAccess.h"
#include "service/adminsocket/AdminCommand.h"
#include "service/gateway/GatewayServer.h"
#include "service/gateway/GatewayStatus.h"
#include "settings/SettingsTable.h"

namespace {

constexpr std::string_view kOk = "OK\r\n";
constexpr std::string_view kError = "ERROR\r\n";
constexpr std::string_view kSetupFailed = "ERROR - Failed to setup machine\r\n";

std::string PermittedPeers() { return Read(kPermittedPeers); }

// A connection that one of the gateway's own outgoing sockets opened: a browser's request aimed
// back at the gateway, which would otherwise come from a permitted address (127.0.0.1).
bool ComesFromThisGateway(const SocketAddress& peer, const SocketAddress& local) {
  const bool thisMachine = peer.octets[0] == 127 || std::equal(peer.octets, peer.octets + 4, local.octets);
  return thisMachine && IsUpstreamPort(peer.port);
}

// A peer on this computer is any of its users: only root, the gateway's own user and the members
// of the registry folder's group (who may edit the registry anyway) may administer from here.
bool LocalUserMayAdminister(const SocketAddress& peer, const SocketAddress& local, std::string& user) {
  std::uint32_t uid = 0;
  if (!FindLocalPeerUser(peer, local, uid)) {
    user = "an unknown user";
    return false;
  }
  user = UserNameOf(uid);
  return IsAdministratorUser(uid, ThisProcessUser(), RegistryFolder());
}

// Sets the error that lets the listener go on to the next pending connection.
std::unique_ptr<CSTSocket> Refused(QGAdminSocket& connection) {
  connection.Close();
  WSASetLastError(WSAECONNREFUSED);
  return nullptr;
}

void LogOwnConnectionClosed(const std::string& address, unsigned port) {
  DiagnosticLog("administration connection from %s:%u closed: one of the gateway's own upstream connections",
                address.c_str(), port);
}

}  // namespace

QGAdminSocket::QGAdminSocket(GatewayServer* server, bool perConnectionThread)
    : CSTSocket(server, perConnectionThread), server_(server) {}

QGAdminSocket::~QGAdminSocket() { StopIdleTimer(); }

void QGAdminSocket::OnReceive(int errorCode) {
  AssertOnOwnThread(server_->Affinity());
  const DiagnosticConnectionScope numbered(ConnectionNumber());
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
  AssertOnOwnThread(server_->Affinity());
  std::unique_ptr<QGAdminSocket> connection = std::make_unique<QGAdminSocket>(server_, true);
  SocketAddress& peer = connection->peer_;
  if (!Accept(*connection, &peer)) return nullptr;
  connection->SetAddressText(FormatAddress(peer.octets));
  // The administration port holds a few descriptors at most, whatever it receives: the browsers'
  // connections need the rest.
  if (ServedCount() >= static_cast<std::size_t>(Read(kMaxAdminConnections))) {
    DiagnosticLog("administration connection from %s closed: Administration\\maxConnections are open",
                  connection->AddressText().c_str());
    return Refused(*connection);
  }
  SocketAddress& local = connection->local_;
  if (!connection->GetSockName(local) || ComesFromThisGateway(peer, local)) {
    LogOwnConnectionClosed(connection->AddressText(), peer.port);
    return Refused(*connection);
  }
  if (!IsPermittedPeer(connection->AddressText(), PermittedPeers())) {
    DiagnosticLog("administration connection from %s closed: not in Administration\\permittedPeers",
                  connection->AddressText().c_str());
    return Refused(*connection);
  }
  std::string user;
  if (IsThisMachineAddress(peer) && !LocalUserMayAdminister(peer, local, user)) {
    DiagnosticLog("administration connection from %s closed: %s on this computer may not administer",
                  connection->AddressText().c_str(), user.c_str());
    return Refused(*connection);
  }
  return connection;
}

bool QGAdminSocket::ServeConnection() {
  AssertOnOwnThread(server_->Affinity());
  CSTSocket::ServeConnection();
  StartIdleTimer();
  return true;
}

// The idle timer is restarted by every complete command line; when it fires the connection is
// closed.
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
  return static_cast<unsigned>(Read(kServerPort));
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
  return InterpretCommandText();
}

bool QGAdminSocket::InterpretCommandText() {
  const auto end = command_.find("\r\n");
  if (end == std::string::npos || awaitingCommit_) {
    // Without its line end, or behind a command whose commit has not ended: kept (bounded).
    if (command_.size() >= kMaxCommandText) {
      command_.clear();
      Release();
    }
    return true;
  }

  // An outgoing connection of the gateway's becomes known as such once its connect has returned,
  // which can be after this listener accepted it, but always before its first byte is sent.
  if (ComesFromThisGateway(peer_, local_)) {
    LogOwnConnectionClosed(AddressText(), peer_.port);
    command_.clear();
    Release();
    return false;
  }
  if (idleTimer_ != 0) StartIdleTimer();  // a command came: the idle time starts again
  const AdminCommandLine line = SplitCommandText(command_);
  if (IsPermittedPeer(AddressText(), PermittedPeers())) {
    RunCommand(line.word, line.argument);
  } else {
    DiagnosticLog("administration command from %s ignored: not in Administration\\permittedPeers",
                  AddressText().c_str());
  }
  command_.clear();
  return true;
}

void QGAdminSocket::RunCommand(std::string_view word, std::string_view argument) {
  if (word == "RQSTP") {
    SendReply(server_->ListMachines() + ".\r\n");
  } else if (word == "SET") {
    SetCommand(argument);
  } else if (word == "GIVE") {
    GiveCommand(argument);
  } else if (word == "RATE") {
    RateCommand(argument);
  } else if (word == "ACCOUNTS") {
    SendReply(AccountsReply());
  } else if (word == "STATUS") {
    SendReply(StatusReply());
  }
  // Any other command word does nothing and sends nothing.
}

// Every record with its times, the time left and how many browser connections it has open; then
// the closing full stop, as for RQSTP.
std::string QGAdminSocket::AccountsReply() const {
  std::string reply;
  for (const AccountRecord& record : server_->AccountRecords()) reply += FormatAccountLine(record) + "\r\n";
  return reply + ".\r\n";
}

// "name value" lines: the figures an operator's console shows beside the accounts.
std::string QGAdminSocket::StatusReply() const {
  std::string reply;
  for (const auto& [name, value] : GatewayStatusFields(*server_)) reply += name + ' ' + value + "\r\n";
  return reply + ".\r\n";
}

void QGAdminSocket::SendReply(std::string_view reply) {
  if (released_) return;
  if (pending_.size() + reply.size() > kMaxPendingReply) {
    DiagnosticLog("administration connection from %s closed: it does not read its replies", AddressText().c_str());
    Release();
    return;
  }
  pending_.append(reply);
  SendPending();
}

void QGAdminSocket::SendPending() {
  while (!pending_.empty() && !released_) {
    const int offered = static_cast<int>(std::min<std::size_t>(pending_.size(), kMaxPendingReply));
    const int sent = Send(pending_.data(), offered, 0);
    if (sent == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) return;  // OnSend goes on
    if (sent <= 0) {
      pending_.clear();
      Release();
      return;
    }
    pending_.erase(0, static_cast<std::size_t>(sent));
  }
}

void QGAdminSocket::OnSend(int errorCode) {
  AssertOnOwnThread(server_->Affinity());
  const DiagnosticConnectionScope numbered(ConnectionNumber());
  if (errorCode == 0) SendPending();
}

void QGAdminSocket::SetCommand(std::string_view argument) {
  std::string address;
  Time expiry;
  if (!ParseSetArgument(argument, address, expiry)) {
    SendReply(kError);
    return;
  }
  SetMachineExpiry(address, expiry);
}

void QGAdminSocket::GiveCommand(std::string_view argument) {
  std::string address;
  Time expiry;
  if (!ParseGiveArgument(argument, Time::GetCurrentTime(), address, expiry)) {
    SendReply(kError);
    return;
  }
  SetMachineExpiry(address, expiry);
}

void QGAdminSocket::SetMachineExpiry(const std::string& address, Time expiry) {
  server_->SetExpiry(address, expiry, ReplyWhenCommitted(kOk, kSetupFailed));
}

// The commit runs on the account writer; its reply comes back to this thread when it ends, and
// only then is the next command of this connection read.
std::function<void(bool)> QGAdminSocket::ReplyWhenCommitted(std::string_view saved, std::string_view failed) {
  awaitingCommit_ = true;
  // A connection waiting for its reply is not idle, however long the commit waits.
  StopIdleTimer();
  MessageLoop* loop = &MessageLoop::Current();
  return [loop, alive = std::weak_ptr<int>(alive_), this, saved, failed](bool committed) {
    loop->Post([alive, this, reply = committed ? saved : failed] {
      if (alive.expired()) return;  // the connection has gone meanwhile
      CommitEnded(reply);
    });
  };
}

void QGAdminSocket::CommitEnded(std::string_view reply) {
  AssertOnOwnThread(server_->Affinity());
  awaitingCommit_ = false;
  if (!released_) StartIdleTimer();
  SendReply(reply);
  if (!released_) InterpretCommandText();
}

// A rate that is not a finite number (nan, inf, 1e400) would be shown on every page: refused.
void QGAdminSocket::RateCommand(std::string_view argument) {
  double rate = 0;
  if (!ParseRateArgument(argument, rate)) {
    SendReply(kError);
    return;
  }
  // A rate that could not be saved is no rate set.
  server_->SetRate(rate, ReplyWhenCommitted(kOk, kError));
}

void QGAdminSocket::Release() {
  if (released_) return;
  released_ = true;
  StopIdleTimer();
  Close();
  ReleaseServedConnection(this);
}

bool QGAdminSocket::IsPermittedPeer(std::string_view address, std::string_view permittedPeers) {
  return ::IsPermittedPeer(address, permittedPeers);
}
