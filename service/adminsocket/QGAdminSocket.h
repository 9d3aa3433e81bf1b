// The administration protocol: the listener on Administration\serverPort and its connections,
// served on the gateway's thread, with the commands RQSTP, SET, GIVE and RATE, and the operator
// console's ACCOUNTS and STATUS.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/Time.h"
#include "net/CSTSocket.h"

class GatewayServer;

class QGAdminSocket : public CSTSocket {
 public:
  // Command text that reaches this size without a CR LF is discarded and the connection closed.
  static constexpr std::size_t kMaxCommandText = 4096;
  // A connection that completes no command line for this long (from its accept, or from its last
  // command) is closed: an operator's client sends its line at once, and idle connections would
  // otherwise hold the few that Administration\maxConnections allows.
  static constexpr unsigned kIdleLimitMs = 10000;
  // Replies not yet taken by a peer that does not read are kept up to this size; past it the
  // connection is closed.
  static constexpr std::size_t kMaxPendingReply = 1 << 20;

  QGAdminSocket(GatewayServer* server, bool perConnectionThread);
  ~QGAdminSocket() override;

  void OnReceive(int errorCode) override;
  // The socket can take more of the pending reply.
  void OnSend(int errorCode) override;
  void OnConnect(int errorCode) override;
  void OnClose(int errorCode) override;
  // Closes at once a connection from a peer that may not administer, or from the gateway's own
  // outgoing connections (and one of those that was not yet known as such at its first bytes),
  // and any while Administration\maxConnections are open.
  std::unique_ptr<CSTSocket> AcceptConnection() override;
  bool ServeConnection() override;
  unsigned GetDefaultPort(bool outgoing, unsigned port) override;
  bool ReceiveOutgoing(int& count) override;
  // The command interpreter.
  bool ReceiveIncoming(int& count) override;
  std::unique_ptr<CSTSocket> NewSocket(bool perConnectionThread) override;

  // Whether the peer may administer the service: an entry of Administration\permittedPeers
  // (addresses or ranges "a.b.c.d-e.f.g.h", separated by ";"); only 127.0.0.1 when it is absent.
  static bool IsPermittedPeer(std::string_view address, std::string_view permittedPeers);

 private:
  // Runs the first command of the command text once its line has ended and no commit of this
  // connection is under way; false when the connection was closed for it.
  bool InterpretCommandText();
  void RunCommand(std::string_view word, std::string_view argument);
  void SetCommand(std::string_view argument);
  void GiveCommand(std::string_view argument);
  void RateCommand(std::string_view argument);
  std::string AccountsReply() const;
  std::string StatusReply() const;
  void SetMachineExpiry(const std::string& address, Time expiry);
  // What the account writer calls when a commit ends: `saved` or `failed` goes back as the reply.
  std::function<void(bool)> ReplyWhenCommitted(std::string_view saved, std::string_view failed);
  void CommitEnded(std::string_view reply);
  // Queues the reply and sends what the socket takes now; the rest goes as the socket becomes
  // writable (OnSend), so the gateway's thread never waits for a peer that reads slowly.
  void SendReply(std::string_view reply);
  void SendPending();
  void StartIdleTimer();
  void StopIdleTimer();
  void Release();

  GatewayServer* server_;
  SocketAddress peer_;  // both ends, as accepted
  SocketAddress local_;
  std::string command_;
  std::string pending_;  // reply bytes the socket has not taken yet
  bool released_ = false;
  bool awaitingCommit_ = false;  // a command's commit has not ended: its reply is still to come
  unsigned idleTimer_ = 0;
  // Outlived by the answers of commits still under way, which then know the connection is gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
