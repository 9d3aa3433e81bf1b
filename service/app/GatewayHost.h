// The gateway as the program runs it: the parts it is given (settings, accounts with their
// writer, link, open connections, abort token), built before it and destroyed after it, and the
// periodic function that makes, starts and ticks it. One per run, owned by the thread that ticks
// it: the main thread in program mode, the service thread in service mode.
#pragma once

#include <memory>

#include "common/ThreadAffinity.h"
#include "platform/msgloop/AbortToken.h"
#include "service/gateway/AccountWriter.h"
#include "service/gateway/GatewayContext.h"
#include "service/gateway/InternetLink.h"
#include "service/gateway/MachineAccounts.h"
#include "service/gateway/OpenConnections.h"
#include "service/gateway/SettingsSource.h"

class GatewayServer;

class GatewayParts {
 public:
  // Loads the machine accounts, and has the writer make sure the rate exists in the registry.
  GatewayParts();
  ~GatewayParts();
  GatewayParts(const GatewayParts&) = delete;
  GatewayParts& operator=(const GatewayParts&) = delete;

  GatewayContext Context();
  MachineAccounts& Accounts() { return accounts_; }
  AccountWriter& Writer() { return writer_; }
  OpenConnections& Connections() { return connections_; }

 private:
  SettingsSource settings_;
  MachineAccounts accounts_;
  AccountWriter writer_{accounts_};
  OpenConnections connections_;
  AbortToken abort_;
  // Last: it goes first, while what it counts still exists.
  InternetLink link_{[this] { return connections_.BrowserCount(); }, connections_};
};

class GatewayHost {
 public:
  GatewayHost();
  // Deletes the gateway (on its thread), then its parts.
  ~GatewayHost();
  GatewayHost(const GatewayHost&) = delete;
  GatewayHost& operator=(const GatewayHost&) = delete;

  // The periodic function of the gateway: the first call builds the parts, creates the gateway
  // and starts it; later calls run the idle check, the published status and the daily copy of
  // the hives. True, but false when the listeners could not open and `needListeners` (the
  // service: it stops, and exits non-zero).
  bool Tick(bool needListeners = false);
  // Null until the first tick, and after Delete (a tick then makes a new one).
  GatewayServer* Gateway() const { return gateway_.get(); }
  // The program's exit path: the gateway ends (its connections closed, the accounts saved).
  void Delete();

 private:
  ThreadAffinity affinity_;
  std::unique_ptr<GatewayParts> parts_;
  std::unique_ptr<GatewayServer> gateway_;
};
