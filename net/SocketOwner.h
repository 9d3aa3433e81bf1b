// What an endpoint asks of the object that created it: the connection factory, the bookkeeping
// of accepted connections, and the watchdog.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/asyncsocket/Thread.h"

class CSTSocket;

class SocketOwner {
 public:
  virtual ~SocketOwner() = default;
  // The connection factory: a new browser/upstream endpoint belonging to this owner.
  virtual std::unique_ptr<CSTSocket> NewConnection(bool perConnectionThread) = 0;
  // An accepted connection, its address text set, before it is served.
  virtual void AddConnection(CSTSocket* socket) = 0;
  // Whether a connection just accepted by a listener serving connections on threads of their own
  // may be served, and if so it is added (AddConnection) in the same step: such a listener's
  // threads accept at once. One that may not is closed at once, so it never waits in the
  // listener's queue in front of everybody else's.
  virtual bool AdmitConnection(CSTSocket* socket) {
    AddConnection(socket);
    return true;
  }
  // A connection that is done: no longer among the open ones, then closed (a listener never
  // counts a connection whose browser has seen its end).
  virtual void RemoveConnection(CSTSocket* socket) = 0;
  // Watched transfers: the watchdog closes an endpoint whose watched call lasts too long.
  virtual void BeginWatch(CSTSocket* socket) = 0;
  virtual void EndWatch(CSTSocket* socket) = 0;
  // Runs a connection's thread body. Base: a thread of its own, detached.
  virtual bool StartWorker(std::function<void()> body) { return StartDetachedThread(std::move(body)); }
  // An endpoint of this owner is being destroyed (any thread): it must not be used again.
  virtual void ForgetSocket(CSTSocket* /*socket*/) {}
};
