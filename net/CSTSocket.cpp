#include "net/CSTSocket.h"

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "common/IPv4Address.h"
#include "net/UpstreamPorts.h"
#include "platform/asyncsocket/Thread.h"
#include "platform/diagnostics/DiagnosticLog.h"
#include "platform/msgloop/MessageLoop.h"

namespace {

// Keeps the caller's last socket error across a Close.
void CloseKeepingError(CAsyncSocket& socket) {
  const int error = WSAGetLastError();
  socket.Close();
  WSASetLastError(error);
}

}  // namespace

CSTSocket::CSTSocket(SocketOwner* owner, bool perConnectionThread)
    : owner_(owner), perConnectionThread_(perConnectionThread), connectionNumber_(CurrentDiagnosticConnection()) {
  buffer_[0] = '\0';
}

CSTSocket::~CSTSocket() {
  if (owner_ != nullptr) owner_->ForgetSocket(this);
  if (upstreamPort_ != 0) RemoveUpstreamPort(upstreamPort_);
  if (acceptPause_ != 0) {
    if (MessageLoop* loop = MessageLoop::CurrentIfAny()) loop->KillTimer(acceptPause_);
  }
}

// ---- notifications ----

void CSTSocket::OnReceive(int errorCode) {
  // Endpoints with a thread of their own make their receives themselves.
  if (errorCode == 0 && !perConnectionThread_) {
    int count = 0;
    ReceiveChunk(count, false);
  }
}

void CSTSocket::OnAccept(int /*errorCode*/) {
  // Browsers open connections in bursts: one wake-up takes every connection already waiting (up
  // to a bound, so the thread's timers and other sockets still get their turn) instead of one.
  // An endpoint is made only for a connection that is there: the accept that finds none ends the
  // round, with no readiness check before each.
  for (int taken = 1; AcceptAndServe() && taken < kAcceptsPerWake; ++taken) {
  }
}

void CSTSocket::OnConnect(int /*errorCode*/) {}

// ---- activity bookkeeping ----

bool CSTSocket::MarkOutgoingActive() {
  active_ = true;
  outgoing_ = true;
  return true;
}

bool CSTSocket::ServeConnection() {
  active_ = true;
  outgoing_ = false;
  return true;
}

void CSTSocket::DeactivateAndClose() {
  active_ = false;
  Close();
}

void CSTSocket::Deactivate() { active_ = false; }

unsigned CSTSocket::GetDefaultPort(bool /*outgoing*/, unsigned port) { return port; }

std::unique_ptr<CSTSocket> CSTSocket::NewSocket(bool perConnectionThread) {
  if (owner_ == nullptr) return nullptr;
  return owner_->NewConnection(perConnectionThread);
}

// ---- opening, connecting, listening ----

bool CSTSocket::OpenSocket(std::string_view localAddress, unsigned port) {
  long events = FD_ALL_EVENTS;
  if (perConnectionThread_) events = outgoing_ ? (FD_ACCEPT | FD_CONNECT) : FD_ACCEPT;
  if (!Socket(events)) return false;
  const int reuse = 1;
  SetSockOpt(SO_REUSEADDR, &reuse, sizeof reuse);
  if (!Bind(port, localAddress)) {
    CloseKeepingError(*this);
    return false;
  }
  return true;
}

bool CSTSocket::StartConnect(std::string_view host, unsigned port) {
  if (Connect(host, port & 0xFFFFu) || WSAGetLastError() == WSAEWOULDBLOCK) return true;
  CloseKeepingError(*this);
  return false;
}

bool CSTSocket::ConnectTo(std::string_view host, std::string_view localAddress, bool blocking, unsigned port,
                          unsigned schemePort) {
  outgoing_ = true;
  // A blocking connection selects no notifications.
  const long events = blocking ? 0 : perConnectionThread_ ? (FD_ACCEPT | FD_CONNECT) : FD_ALL_EVENTS;
  if (!Socket(events)) return false;
  // No port is bound before the connect: the connect picks one that is unique for its destination,
  // without the machine-wide search a bound port costs. Only a chosen local address is bound.
  if (!localAddress.empty() && !BindAddressOnly(localAddress)) {
    CloseKeepingError(*this);
    return false;
  }
  if ((port & 0xFFFFu) == 0) port = GetDefaultPort(true, schemePort);
  if (!StartConnect(host, port)) return false;
  // The connect gave the socket its port. Nothing is sent on the connection before the port is
  // known as the gateway's own, so a listener of the gateway recognises the connection by the
  // time its first byte arrives.
  if (upstreamPort_ != 0) RemoveUpstreamPort(upstreamPort_);
  SocketAddress local;
  upstreamPort_ = GetSockName(local) ? local.port : 0;
  AddUpstreamPort(upstreamPort_);
  addressText_ = std::string(host);
  return true;
}

bool CSTSocket::OpenListener(std::string_view localAddress) {
  outgoing_ = false;
  const unsigned port = GetDefaultPort(false, 0);
  if (!OpenSocket(localAddress, port)) return false;
  if (!Listen(kListenBacklog)) {
    CloseKeepingError(*this);
    return false;
  }
  MakeAcceptPauseTimer();
  return true;
}

// ---- accepting ----

std::unique_ptr<CSTSocket> CSTSocket::AcceptConnection() {
  SocketAddress peer;
  // A connection its own thread serves is taken blocking, as that thread uses it: no change of
  // mode there. The endpoint is made once there is a connection for it.
  const SOCKET accepted = AcceptDescriptor(&peer, perConnectionThread_);
  if (accepted == INVALID_SOCKET) return nullptr;
  static std::atomic<std::uint64_t> accepts{0};
  const std::uint64_t order = accepts.fetch_add(1, std::memory_order_relaxed) + 1;
  std::unique_ptr<CSTSocket> endpoint = NewSocket(true);
  if (!endpoint) {
    CloseAccepted(accepted);
    WSASetLastError(WSAENOBUFS);
    return nullptr;
  }
  if (!endpoint->AdoptAccepted(accepted, perConnectionThread_ ? 0 : FD_ALL_EVENTS)) return nullptr;
  endpoint->SetAddressText(FormatAddress(peer.octets));
  endpoint->acceptedAt_ = GetTickCount();
  endpoint->acceptOrder_ = order;
  if (perConnectionThread_) endpoint->StartReadingHead();
  if (owner_ == nullptr) return endpoint;
  if (!perConnectionThread_) {
    owner_->AddConnection(endpoint.get());
  } else if (!owner_->AdmitConnection(endpoint.get())) {
    // Reset, not closed: no TIME_WAIT is left behind for each of a flood of refused connections.
    endpoint->Abort();
    WSASetLastError(WSAECONNREFUSED);
    return nullptr;
  }
  return endpoint;
}

bool CSTSocket::AcceptAndServe() {
  WSASetLastError(0);
  // The connection's number, for the lines of the log that concern it (its endpoint takes it).
  const DiagnosticConnectionScope numbered(NextConnectionNumber());
  std::unique_ptr<CSTSocket> endpoint = AcceptConnection();
  if (!endpoint) {
    // A connection the owner refused was taken off the queue: the next one may be served.
    if (WSAGetLastError() == WSAECONNREFUSED) return true;
    // Out of descriptors, the pending connection stays queued and the listener would fire again
    // at once, round and round: it waits a moment instead.
    const int error = WSAGetLastError();
    if (error == WSAEMFILE || error == WSAENOBUFS) PauseAccepting();
    return false;
  }
  if (perConnectionThread_) {
    // This thread stops dispatching for the endpoint before the worker can run (and destroy it).
    const SOCKET handle = endpoint->Handle();
    MessageLoop::Current().DetachSocket(handle);
    CSTSocket* const raw = endpoint.get();
    auto holder = std::make_shared<std::unique_ptr<CSTSocket>>(std::move(endpoint));
    auto body = [holder] { ConnectionThread(std::move(*holder)); };
    if (!(owner_ != nullptr ? owner_->StartWorker(std::move(body)) : StartDetachedThread(std::move(body)))) {
      // No thread: the connection cannot be served; it leaves the open connections and goes.
      raw->Close();
      if (owner_ != nullptr) owner_->RemoveConnection(raw);
      holder->reset();
      return false;
    }
    return true;
  }
  CSTSocket* const raw = endpoint.get();
  KeepServedConnection(std::move(endpoint));
  raw->ServeConnection();
  return true;
}

bool CSTSocket::AcceptOnServingThreads() {
  // No receive timeout here: the accepted connections would inherit it.
  DWORD blocking = 0;
  return AsyncSelect(0) && IOCtl(FIONBIO, &blocking);
}

void CSTSocket::TakeWaitingConnections() {
  DWORD nonBlocking = 1;
  if (!IOCtl(FIONBIO, &nonBlocking)) return;
  for (int taken = 0; taken < kListenBacklog; ++taken) {
    std::unique_ptr<CSTSocket> endpoint = AcceptConnection();
    if (endpoint) {
      endpoint->Abort();
    } else if (WSAGetLastError() != WSAECONNREFUSED) {
      return;
    }
  }
}

WorkerPool::Turn CSTSocket::AcceptAndServeHere(const std::function<void()>& taken) {
  WSASetLastError(0);
  const DiagnosticConnectionScope numbered(NextConnectionNumber());
  std::unique_ptr<CSTSocket> endpoint = AcceptConnection();
  if (!endpoint) {
    const int error = WSAGetLastError();
    if (Handle() == INVALID_SOCKET) return WorkerPool::Turn::kEnd;
    // Refused by the owner (taken off the queue), given up by its browser before the accept, or
    // none left at the end (TakeWaitingConnections).
    if (error == WSAECONNREFUSED || error == WSAECONNABORTED || error == WSAEINTR || error == WSAEWOULDBLOCK)
      return WorkerPool::Turn::kAgain;
    // Out of descriptors (or another failure that would come again at once): the pending
    // connection stays queued, and this thread waits a moment instead of going round and round.
    std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptPauseMs));
    return WorkerPool::Turn::kAgain;
  }
  taken();
  ConnectionThread(std::move(endpoint));
  return WorkerPool::Turn::kServed;
}

// The pause's timer exists from the listener's opening on: when descriptors run out, none is
// left to make one.
void CSTSocket::MakeAcceptPauseTimer() {
  if (acceptPause_ != 0) return;
  acceptPause_ = MessageLoop::Current().SetTimer(0, kAcceptTimerIdleMs, [this](UINT) { EndAcceptPause(); });
}

void CSTSocket::PauseAccepting() {
  if (acceptPaused_ || acceptPause_ == 0) return;  // without a timer it goes on as before
  if (MessageLoop::Current().SetTimer(acceptPause_, kAcceptPauseMs, [this](UINT) { EndAcceptPause(); }) == 0) return;
  acceptPaused_ = true;
  pausedEvents_ = SelectedEvents();
  AsyncSelect(0);
}

void CSTSocket::EndAcceptPause() {
  if (!acceptPaused_) return;
  acceptPaused_ = false;
  MessageLoop::Current().SetTimer(acceptPause_, kAcceptTimerIdleMs, [this](UINT) { EndAcceptPause(); });
  AsyncSelect(pausedEvents_);
}

void CSTSocket::KeepServedConnection(std::unique_ptr<CSTSocket> connection) {
  if (!connection) return;
  connection->listener_ = this;
  served_.push_back(std::move(connection));
}

void CSTSocket::ReleaseServedConnection(CSTSocket* connection) {
  for (auto it = served_.begin(); it != served_.end(); ++it) {
    if (it->get() != connection) continue;
    // Destroyed by a posted task, so the handler that asked for the release returns first.
    std::shared_ptr<CSTSocket> released(std::move(*it));
    served_.erase(it);
    released->listener_ = nullptr;
    MessageLoop::Current().Post([released] {});
    return;
  }
  // Asked of the connection itself: its listener keeps it.
  if (listener_ != nullptr && listener_ != this) listener_->ReleaseServedConnection(connection);
}

void CSTSocket::AttachToThread(CSTSocket* endpoint, bool /*createWindow*/) {
  MessageLoop::Current();  // the thread's loop stands in for its notification window
  if (endpoint != nullptr) endpoint->AttachToCurrentThread();
}

void CSTSocket::ConnectionThread(std::unique_ptr<CSTSocket> endpoint) {
  if (!endpoint) return;
  const DiagnosticConnectionScope numbered(endpoint->ConnectionNumber());
  AttachToThread(endpoint.get(), true);
  endpoint->AsyncSelect(0);
  DWORD nonBlocking = 0;
  endpoint->IOCtl(FIONBIO, &nonBlocking);
  endpoint->ServeConnection();
}

bool CSTSocket::EndReadingHead() {
  std::uint8_t state = kReadingHead;
  if (headState_.compare_exchange_strong(state, kHeadDone, std::memory_order_acq_rel)) return true;
  return state != kClosedForRoom;  // the mark stays: the gateway counts it until the connection goes
}

bool CSTSocket::CloseForRoom() {
  std::uint8_t reading = kReadingHead;
  if (!headState_.compare_exchange_strong(reading, kClosedForRoom, std::memory_order_acq_rel)) return false;
  // Without virtual dispatch, as the gateway's table closes its sockets.
  CAsyncSocket::Close();  // wakes the reader wherever it waits
  return true;
}

// ---- receiving ----

bool CSTSocket::ReceiveIntoBuffer(int& count) {
  count = Receive(buffer_, kMaxReceive, 0);
  if (count == SOCKET_ERROR) {
    receivedLength_ = 0;
    return WSAGetLastError() == WSAEWOULDBLOCK;
  }
  receivedLength_ = count;
  buffer_[count] = '\0';
  return true;
}

int CSTSocket::ReceiveArrivedBytes() {
  const int count = ReceiveArrived(buffer_, kMaxReceive);
  if (count == SOCKET_ERROR) {
    receivedLength_ = 0;
    return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
  }
  receivedLength_ = count;
  buffer_[count] = '\0';
  return count > 0 ? 1 : -1;
}

bool CSTSocket::ReceiveOutgoing(int& count) { return ReceiveIntoBuffer(count); }

bool CSTSocket::ReceiveIncoming(int& count) { return ReceiveIntoBuffer(count); }

bool CSTSocket::ReceiveBytes(bool watched) {
  if (watched && owner_ != nullptr) owner_->BeginWatch(this);
  int count = 0;
  const bool received = ReceiveIntoBuffer(count) && count > 0;
  if (watched && owner_ != nullptr) owner_->EndWatch(this);
  return received;
}

bool CSTSocket::ReceiveChunk(int& count, bool watched) {
  if (watched && owner_ != nullptr) owner_->BeginWatch(this);
  bool result = false;
  try {
    result = outgoing_ ? ReceiveOutgoing(count) : ReceiveIncoming(count);
  } catch (const std::exception&) {
    result = false;
  }
  if (watched && owner_ != nullptr) owner_->EndWatch(this);
  return result;
}

// ---- sending ----

namespace {

// Sends until all is out, retrying at once while the call would block. sent tells how much went
// out before a failure, so that a retry never sends a byte twice.
bool SendRetrying(CAsyncSocket& socket, const char* bytes, int length, int& sent) {
  sent = 0;
  try {
    do {
      const int n = socket.Send(bytes + sent, length - sent, 0);
      if (n == SOCKET_ERROR) {
        if (WSAGetLastError() == WSAEWOULDBLOCK) continue;
        return false;
      }
      if (n <= 0 && length - sent > 0) return false;
      sent += n;
    } while (sent < length);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace

bool CSTSocket::SendAll(const char* bytes, int length, bool watched) {
  if (watched && owner_ != nullptr) owner_->BeginWatch(this);
  int sent = 0;
  bool result = SendRetrying(*this, bytes, length, sent);
  if (!result) {
    // A failed send is tried again as two halves of what did not go out.
    const char* const rest = bytes + sent;
    const int remaining = length - sent;
    if (remaining > 1) {
      const int half = remaining / 2;
      result = SendAll(rest, half, false) && SendAll(rest + half, remaining - half, false);
    }
  }
  if (watched && owner_ != nullptr) owner_->EndWatch(this);
  return result;
}
