#include "service/gateway/OpenConnections.h"

#include <algorithm>

#include "net/CSTSocket.h"
#include "platform/wintypes.h"

bool OpenConnections::AddBrowser(CSTSocket* socket) { return Add(socket, true); }

bool OpenConnections::AddUpstream(CSTSocket* socket) { return Add(socket, false); }

bool OpenConnections::Add(CSTSocket* socket, bool browser) {
  std::lock_guard guard(lock_);
  if (closing_) {
    // Closed under the lock, as CloseAll closes: the socket cannot be destroyed meanwhile.
    socket->CAsyncSocket::Close();
    return false;
  }
  AddLocked(socket, browser);
  return true;
}

void OpenConnections::AddLocked(CSTSocket* socket, bool browser) {
  socket->SetListed(true);
  if (browser) {
    // In accept order: a connection listed after one accepted later goes before it.
    auto at = browsers_.end();
    while (at != browsers_.begin() && (*(at - 1))->AcceptOrder() > socket->AcceptOrder()) --at;
    browsers_.insert(at, socket);
    ++perMachine_[socket->AddressText()];
  } else {
    upstreams_.insert(socket);
  }
}

OpenConnections::Admission OpenConnections::AdmitBrowser(CSTSocket* socket, const BrowserLimits& limits) {
  std::lock_guard guard(lock_);
  if (closing_) {
    socket->CAsyncSocket::Close();
    return Admission::kClosing;
  }
  const std::string& address = socket->AddressText();
  const auto held = perMachine_.find(address);
  std::int64_t fromMachine = held == perMachine_.end() ? 0 : static_cast<std::int64_t>(held->second);
  // A cap counts open connections: at the cap, one whose browser has closed no longer holds a
  // place (a browser opens its next connection as soon as an answer has ended, before the worker
  // of the last one is done with it).
  if (fromMachine >= limits.perMachine && limits.perMachine >= 0)
    fromMachine = static_cast<std::int64_t>(StillOpenCountLocked(address, static_cast<std::size_t>(limits.perMachine)));
  const bool overMachine = fromMachine >= limits.perMachine;
  const bool overTotal =
      !limits.totalKnown || (static_cast<std::int64_t>(browsers_.size() - closedForRoom_) >= limits.total &&
                             (overMachine || !CloseOldestReadingHeadLocked(limits.roomAfterMs)));
  if (overTotal) return Admission::kOverTotal;
  if (overMachine) return Admission::kOverMachine;
  AddLocked(socket, true);
  return Admission::kAdmitted;
}

void OpenConnections::Remove(CSTSocket* socket) {
  if (!socket->Listed()) return;  // taken off already (the usual case of an ending connection)
  std::lock_guard guard(lock_);
  RemoveLocked(socket);
}

void OpenConnections::RemoveLocked(CSTSocket* socket) {
  socket->SetListed(false);
  if (upstreams_.erase(socket) != 0) return;
  const auto it = std::find(browsers_.begin(), browsers_.end(), socket);
  if (it == browsers_.end()) return;
  browsers_.erase(it);
  if (socket->ClosedForRoom()) --closedForRoom_;
  const auto held = perMachine_.find(socket->AddressText());
  if (held != perMachine_.end() && --held->second == 0) perMachine_.erase(held);
  if (!fullyOpen_.empty()) fullyOpen_.erase(socket->AddressText());
}

void OpenConnections::CloseAndRemove(CSTSocket* socket) {
  // Off the table first, then closed outside its lock (a close is the longest call here): no
  // count ever holds a connection whose browser has seen its end.
  Remove(socket);
  socket->CAsyncSocket::Close();
}

std::size_t OpenConnections::StillOpenCountLocked(const std::string& address, std::size_t enough) {
  if (fullyOpen_.contains(address)) return enough;
  std::size_t open = 0;
  for (CSTSocket* socket : browsers_) {
    if (socket->AddressText() != address || socket->PeerClosed()) continue;
    if (++open >= enough) {
      fullyOpen_.insert(address);
      break;
    }
  }
  return open;
}

bool OpenConnections::CloseOldestReadingHeadLocked(std::uint32_t minimumMs) {
  if (closing_) return false;
  // browsers_ is in accept order: the first one reading its head long enough is the oldest.
  const DWORD now = GetTickCount();
  for (CSTSocket* socket : browsers_) {
    if (!socket->ReadingHead()) continue;
    if (now - socket->AcceptedAt() < minimumMs) return false;  // the later ones are younger still
    if (!socket->CloseForRoom()) continue;                     // its head was done just now
    ++closedForRoom_;
    return true;
  }
  return false;
}

std::size_t OpenConnections::BrowserCount() const {
  std::lock_guard guard(lock_);
  return browsers_.size();
}

std::size_t OpenConnections::BrowserCount(std::string_view address) const {
  std::lock_guard guard(lock_);
  const auto held = perMachine_.find(std::string(address));
  return held == perMachine_.end() ? 0 : held->second;
}

void OpenConnections::ForEachBrowser(const std::function<void(CSTSocket&)>& visit) const {
  std::lock_guard guard(lock_);
  for (CSTSocket* socket : browsers_) visit(*socket);
}

void OpenConnections::CloseAll() {
  std::lock_guard guard(lock_);
  closing_ = true;
  // Closing wakes a call blocked on the socket in its worker, and every later call fails at once.
  // Called without virtual dispatch: a socket may be in its destructor, waiting for the lock.
  for (CSTSocket* socket : browsers_) socket->CAsyncSocket::Close();
  for (CSTSocket* socket : upstreams_) socket->CAsyncSocket::Close();
}

bool OpenConnections::Closing() const {
  std::lock_guard guard(lock_);
  return closing_;
}
