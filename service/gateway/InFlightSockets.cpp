#include "service/gateway/InFlightSockets.h"

#include "common/Text.h"
#include "net/CSTSocket.h"

bool InFlightSockets::AddBrowser(CSTSocket* socket) { return Add(socket, true); }

bool InFlightSockets::AddUpstream(CSTSocket* socket) { return Add(socket, false); }

bool InFlightSockets::Add(CSTSocket* socket, bool browser) {
  std::lock_guard guard(lock_);
  if (closing_) {
    // Closed under the lock, as CloseAll closes: the socket cannot be destroyed meanwhile.
    socket->CAsyncSocket::Close();
    return false;
  }
  sockets_.insert(socket);
  if (browser) browsers_.insert(socket);
  return true;
}

void InFlightSockets::Remove(CSTSocket* socket) {
  std::lock_guard guard(lock_);
  sockets_.erase(socket);
  browsers_.erase(socket);
}

std::size_t InFlightSockets::BrowserCount() const {
  std::lock_guard guard(lock_);
  return browsers_.size();
}

std::size_t InFlightSockets::BrowserCount(std::string_view address) const {
  std::lock_guard guard(lock_);
  std::size_t count = 0;
  for (const CSTSocket* socket : browsers_) count += EqualsIgnoringCase(socket->AddressText(), address) ? 1 : 0;
  return count;
}

void InFlightSockets::CloseAll() {
  std::lock_guard guard(lock_);
  closing_ = true;
  // Closing wakes a call blocked on the socket in its worker, and every later call fails at once.
  // Called without virtual dispatch: a socket may be in its destructor, waiting for the lock.
  for (CSTSocket* socket : sockets_) socket->CAsyncSocket::Close();
}
