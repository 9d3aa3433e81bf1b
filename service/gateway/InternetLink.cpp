#include "service/gateway/InternetLink.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/ResourceString.h"
#include "net/CSTSocket.h"
#include "platform/diagnostics/DiagnosticLog.h"
#include "platform/eventlog/EventLog.h"
#include "platform/msgloop/MessageLoop.h"
#include "platform/protect/Protect.h"
#include "resources/StringIds.h"
#include "service/gateway/OpenConnections.h"
#include "service/gateway/RasLink.h"
#include "settings/SettingsTable.h"

namespace {

constexpr unsigned kWatchdogPeriodMs = 500;
// The event's number for a password that cannot be opened: ERROR_INVALID_PASSWORD.
constexpr int kPasswordError = 86;

// The last problem with the stored password that was reported, so a browser after a browser does
// not repeat the event; a password that opens again clears it.
std::mutex reportedLock;
std::string reportedProblem;  // guarded by reportedLock

// The stored dial-up password in the clear. A sealed password that cannot be opened is never
// dialled with: the event "Quillgate error: 86 - dial-up password: <why>" and a diagnostic line
// say why, and the dial does not happen.
bool DialUpPassword(std::string& password) {
  std::string problem;
  const bool opened = OpenProtectedSecret(Read(kLoginPassword), password, problem);
  std::lock_guard guard(reportedLock);
  if (opened) {
    reportedProblem.clear();
    return true;
  }
  DiagnosticLog("the link is down: Host\\loginPassword cannot be used: %s", problem.c_str());
  if (problem == reportedProblem) return false;
  reportedProblem = problem;
  const std::string product = LoadResourceString(ServiceString::kProductName);
  EVENTSOURCE_HANDLE source = RegisterEventSource(nullptr, product.c_str());
  if (source != nullptr) {
    ReportEvent(source, EVENTLOG_ERROR_TYPE, 0, 0,
                {product + " error: " + std::to_string(kPasswordError), "dial-up password: " + problem});
    DeregisterEventSource(source);
  }
  return false;
}

}  // namespace

// What a dial needs, read from the settings by the request that starts it. The password is wiped
// once the dial is over.
struct InternetLink::DialOrder {
  std::string entry;
  std::int32_t retries = 0;
  std::string userName;
  std::string password;
  ~DialOrder() { explicit_bzero(password.data(), password.size()); }
};

InternetLink::InternetLink(std::function<std::size_t()> openConnections, const OpenConnections& watched)
    : ownerLoop_(&MessageLoop::Current()),
      alive_(std::make_shared<int>(0)),
      aliveRef_(alive_),
      openConnections_(std::move(openConnections)),
      watched_(watched) {
  status_.since = std::time(nullptr);
}

InternetLink::~InternetLink() {
  alive_.reset();
  Stop();
  if (linkThread_.joinable()) linkThread_.join();
  StopWatchdogTimer();
}

LinkStatus InternetLink::Status() const {
  LinkStatus status;
  {
    std::lock_guard guard(statusLock_);
    status = status_;
  }
  // The LAN is always there: a LAN link that no browser has asked for yet is not down.
  if (status.link == LinkState::Down && Read(kConnectionType) == 0) {
    status.link = LinkState::Up;
    status.entry.clear();
  }
  return status;
}

bool InternetLink::IsDialling() const {
  std::lock_guard guard(lock_);
  return dialling_;
}

void InternetLink::SetStatusSink(std::function<void()> sink) {
  std::lock_guard guard(sinkLock_);
  statusSink_ = std::move(sink);
}

void InternetLink::NotifyStatus() {
  std::lock_guard guard(sinkLock_);
  if (statusSink_) statusSink_();
}

void InternetLink::SetState(LinkState state, std::string entry) {
  {
    std::lock_guard guard(statusLock_);
    if (status_.link == state && status_.entry == entry) return;
    status_.link = state;
    status_.entry = std::move(entry);
    status_.since = std::time(nullptr);
  }
  NotifyStatus();
}

void InternetLink::RecordDialFailure(std::string entry, std::string reason) {
  {
    std::lock_guard guard(statusLock_);
    ++status_.dialFailures;
    status_.failure = std::move(reason);
    status_.link = LinkState::Down;
    status_.entry = std::move(entry);
    status_.since = std::time(nullptr);
  }
  NotifyStatus();
}

void InternetLink::OnOwnerLoop(std::function<void()> task) {
  if (affinity_.IsOwnThread()) {
    task();
    return;
  }
  ownerLoop_->Post([alive = aliveRef_, task = std::move(task)] {
    if (!alive.expired()) task();
  });
}

bool InternetLink::ConnectOnDemand(DWORD waitMs) {
  if (!IsUp()) {
    bool start = false;
    {
      std::lock_guard guard(lock_);
      start = !dialling_ && !stopping_ && !IsUp();
    }
    if (start) BeginBringingUp();
    if (waitMs != 0) {
      std::unique_lock lock(lock_);
      const auto over = [this] { return !dialling_ || stopping_; };
      if (waitMs == kWaitForever) {
        changed_.wait(lock, over);
      } else {
        changed_.wait_for(lock, std::chrono::milliseconds(waitMs), over);
      }
    }
    if (!IsUp()) return false;
  }
  lastActivity_.store(GetTickCount(), std::memory_order_relaxed);
  return true;
}

void InternetLink::BeginBringingUp() {
  if (Read(kConnectionType) == 0) {
    MarkUp("");
    return;
  }
  auto order = std::make_shared<DialOrder>();
  order->entry = Read(kDialUpService);
  order->retries = Read(kDialUpRetries);
  order->userName = Read(kLoginName);
  if (order->entry.empty()) {
    DiagnosticLog("the link is down: no dial-up entry is set (Host\\dialUpService)");
    RecordDialFailure("", "no dial-up entry is set");
    return;
  }
  if (!DialUpPassword(order->password)) {
    RecordDialFailure(order->entry, "the stored dial-up password cannot be used");
    return;
  }
  {
    std::lock_guard guard(lock_);
    // Another request may have started the dial meanwhile: it is the one.
    if (dialling_ || stopping_ || IsUp()) return;
    dialling_ = true;
  }
  // Shown before the dial can end, so the states are published in their order.
  SetState(LinkState::Dialling, order->entry);
  RunOnLinkThread([this, order] { Dial(*order); });
}

void InternetLink::Dial(DialOrder& order) {
  bool stopping = false;
  {
    std::lock_guard guard(lock_);
    stopping = stopping_;
  }
  HRASCONN connection = 0;
  bool foundUp = false;
  std::string failure = "the gateway is stopping";
  // A dial asked for just before the gateway's end is not begun: the end would wait for it.
  const bool connected =
      !stopping && DialEntry(order.entry, order.retries, order.userName, order.password, connection, foundUp, &failure);
  if (!stopping) {
    dials_.fetch_add(1, std::memory_order_relaxed);
    if (!connected) failedDials_.fetch_add(1, std::memory_order_relaxed);
  }
  if (connected) {
    rasConnection_ = connection;
    foundUp_ = foundUp;
    MarkUp(order.entry);
  } else {
    RecordDialFailure(order.entry, failure);
  }
  {
    std::lock_guard guard(lock_);
    dialling_ = false;
  }
  changed_.notify_all();
}

void InternetLink::MarkUp(const std::string& entry) {
  lastActivity_.store(GetTickCount(), std::memory_order_relaxed);
  up_.store(true, std::memory_order_release);
  SetState(LinkState::Up, entry);
  OnOwnerLoop([this] { StartWatchdogTimer(); });
}

void InternetLink::Stop() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
}

void InternetLink::RunOnLinkThread(std::function<void()> job) {
  std::lock_guard guard(lock_);
  jobs_.push_back(std::move(job));
  if (!linkThread_.joinable()) {
    linkThread_ = std::thread([this] { LinkThreadBody(); });
  }
  changed_.notify_all();
}

void InternetLink::LinkThreadBody() {
  std::unique_lock lock(lock_);
  for (;;) {
    changed_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
    // The jobs given before the end are still done: a hang-up asked for is made.
    if (jobs_.empty()) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    jobRunning_ = true;
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    jobRunning_ = false;
    changed_.notify_all();
  }
}

void InternetLink::WaitForLinkThread() {
  std::unique_lock lock(lock_);
  changed_.wait(lock, [this] { return jobs_.empty() && !jobRunning_; });
}

void InternetLink::StampActivity() { lastActivity_.store(GetTickCount(), std::memory_order_relaxed); }

std::int64_t InternetLink::HangUpIn() const {
  if (!IsUp() || Read(kConnectionType) == 0) return -1;
  const std::int64_t idleSeconds = (GetTickCount() - lastActivity_.load(std::memory_order_relaxed)) / 1000;
  return std::max<std::int64_t>(0, Read(kDisconnectSeconds) - idleSeconds);
}

void InternetLink::CheckIdle() {
  AssertOnOwnThread(affinity_);
  if (!IsUp()) return;
  if (Read(kConnectionType) == 0) return;  // a LAN link stays up
  const std::int32_t disconnectSeconds = Read(kDisconnectSeconds);
  const DWORD idleSeconds = (GetTickCount() - lastActivity_.load(std::memory_order_relaxed)) / 1000;
  if (static_cast<std::int64_t>(idleSeconds) < disconnectSeconds) return;
  if (DropLink()) {
    up_.store(false, std::memory_order_release);
    lastActivity_.store(0, std::memory_order_relaxed);
  }
}

bool InternetLink::DropLink() {
  AssertOnOwnThread(affinity_);
  if (Read(kForceDisconnect) == 0 && openConnections_() != 0) return false;
  if (rasConnection_ != 0) {
    if (!foundUp_) HangUpLink();
    rasConnection_ = 0;
  }
  foundUp_ = false;
  up_.store(false, std::memory_order_release);
  SetState(LinkState::Down, Status().entry);
  return true;
}

// The watchdog keeps running: a transfer stalled when the link goes is still closed at its limit.
// The hang-up itself runs on the link's thread (the provider may start a program for it), before
// any later dial.
void InternetLink::HangUpLink() {
  AssertOnOwnThread(affinity_);
  if (rasConnection_ != 0 && GetRasFunction(RasString::kHangUp) != nullptr) {
    // A connection someone else made is never hung up by the gateway.
    if (!foundUp_) {
      const HRASCONN connection = rasConnection_;
      RunOnLinkThread([connection] { HangUpRasConnection(connection); });
    }
    rasConnection_ = 0;
  }
  foundUp_ = false;
}

bool InternetLink::StartWatchdogTimer() {
  AssertOnOwnThread(affinity_);
  StopWatchdogTimer();
  watchdogTimer_ = MessageLoop::Current().SetTimer(0, kWatchdogPeriodMs, [this](UINT id) {
    if (id == watchdogTimer_ && id != 0) CheckStalledTransfers();
  });
  return watchdogTimer_ != 0;
}

void InternetLink::StopWatchdogTimer() {
  AssertOnOwnThread(affinity_);
  if (watchdogTimer_ != 0) {
    MessageLoop::Current().KillTimer(watchdogTimer_);
    watchdogTimer_ = 0;
  }
}

void InternetLink::BeginWatch(CSTSocket* socket) { socket->BeginWatch(); }

void InternetLink::EndWatch(CSTSocket* socket) { socket->EndWatch(); }

void InternetLink::CheckStalledTransfers() {
  AssertOnOwnThread(affinity_);
  const DWORD limit = static_cast<DWORD>(Read(kTimeout)) * 500u;
  watched_.ForEachListed([limit](CSTSocket& socket) {
    const DWORD since = socket.WatchedSince();
    if (since == 0) return;
    // Read after the start: the elapsed time, an unsigned difference, stays right across the tick
    // count's wrap.
    const DWORD stalledFor = GetTickCount() - since;
    if (static_cast<std::int32_t>(stalledFor) < 0 || stalledFor <= limit) return;
    // The watch is taken (a second check finds nothing left), unless its call ended meanwhile.
    if (!socket.TakeWatch(since)) return;
    const DiagnosticConnectionScope numbered(socket.ConnectionNumber());
    DiagnosticLog("watchdog: closing the connection with %s, stalled for %lu ms", socket.AddressText().c_str(),
                  static_cast<unsigned long>(stalledFor));
    // Without virtual dispatch, as the table closes its sockets: the socket may be in its
    // destructor, waiting for the table.
    socket.CAsyncSocket::Close();
  });
}
