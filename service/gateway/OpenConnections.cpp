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
  socket->SetListed(true);
  if (browser) {
    browsers_.push_back(socket);
    ++perMachine_[socket->AddressText()];
  } else {
    upstreams_.insert(socket);
  }
  return true;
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

std::size_t OpenConnections::StillOpenCount(const std::string& address, std::size_t enough) {
  std::lock_guard guard(lock_);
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

std::size_t OpenConnections::BrowserCountLeft() const {
  std::lock_guard guard(lock_);
  return browsers_.size() - closedForRoom_;
}

bool OpenConnections::CloseOldestReadingHead(std::uint32_t minimumMs) {
  std::lock_guard guard(lock_);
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
