#include "service/gateway/OpenConnections.h"

#include <algorithm>

#include "net/CSTSocket.h"

bool OpenConnections::AddBrowser(CSTSocket* socket) { return Add(socket, true); }

bool OpenConnections::AddUpstream(CSTSocket* socket) { return Add(socket, false); }

bool OpenConnections::Add(CSTSocket* socket, bool browser) {
  std::lock_guard guard(lock_);
  if (closing_) {
    // Closed under the lock, as CloseAll closes: the socket cannot be destroyed meanwhile.
    socket->CAsyncSocket::Close();
    return false;
  }
  if (browser) {
    browsers_.push_back(socket);
    ++perMachine_[socket->AddressText()];
  } else {
    upstreams_.insert(socket);
  }
  return true;
}

void OpenConnections::Remove(CSTSocket* socket) {
  std::lock_guard guard(lock_);
  if (upstreams_.erase(socket) != 0) return;
  const auto it = std::find(browsers_.begin(), browsers_.end(), socket);
  if (it == browsers_.end()) return;
  browsers_.erase(it);
  const auto held = perMachine_.find(socket->AddressText());
  if (held != perMachine_.end() && --held->second == 0) perMachine_.erase(held);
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
