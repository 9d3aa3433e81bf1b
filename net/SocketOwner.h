// What an endpoint asks of the gateway object that created it: the connection factory, the
// machine record and open-connection bookkeeping of accepted browsers, and the watchdog.
#pragma once

#include <memory>
#include <string>

class CSTSocket;

class SocketOwner {
 public:
  virtual ~SocketOwner() = default;
  // The connection factory: a new browser/upstream endpoint belonging to this owner.
  virtual std::unique_ptr<CSTSocket> NewConnection(bool perConnectionThread) = 0;
  // Makes sure a machine record exists for the address; true.
  virtual bool EnsureMachine(const std::string& address) = 0;
  virtual void AddConnection(CSTSocket* socket) = 0;
  // Whether a listener serving connections on threads of their own may accept one more now; it
  // pauses while not.
  virtual bool AcceptsConnection() const { return true; }
  virtual void RemoveConnection(CSTSocket* socket) = 0;
  // Watched transfers: the watchdog closes an endpoint whose watched call lasts too long.
  virtual void BeginWatch(CSTSocket* socket) = 0;
  virtual void EndWatch(CSTSocket* socket) = 0;
};
