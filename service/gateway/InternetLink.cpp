#include "service/gateway/InternetLink.h"

#include <algorithm>
#include <ctime>
#include <mutex>

#include "common/ResourceString.h"
#include "net/CSTSocket.h"
#include "platform/diagnostics/DiagnosticLog.h"
#include "platform/eventlog/EventLog.h"
#include "platform/msgloop/MessageLoop.h"
#include "platform/protect/Protect.h"
#include "resources/StringIds.h"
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

InternetLink::InternetLink(std::function<std::size_t()> openConnections)
    : openConnections_(std::move(openConnections)) {
  status_.since = std::time(nullptr);
}

LinkStatus InternetLink::Status() const {
  std::lock_guard guard(statusLock_);
  return status_;
}

void InternetLink::SetState(LinkState state, std::string entry) {
  {
    std::lock_guard guard(statusLock_);
    if (status_.link == state && status_.entry == entry) return;
    status_.link = state;
    status_.entry = std::move(entry);
    status_.since = std::time(nullptr);
  }
  if (statusSink_) statusSink_();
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
  if (statusSink_) statusSink_();
}

InternetLink::~InternetLink() { StopWatchdogTimer(); }

bool InternetLink::ConnectOnDemand() {
  bool result = true;
  if (!IsUp()) {
    if (Read(kConnectionType) == 0) {
      up_.store(true, std::memory_order_release);
      StartWatchdogTimer();
      SetState(LinkState::Up, "");
    } else {
      const std::string entry = Read(kDialUpService);
      const std::int32_t retries = Read(kDialUpRetries);
      const std::string userName = Read(kLoginName);
      std::string password;
      std::string failure = "no dial-up entry is set";
      result = false;
      if (entry.empty()) {
        DiagnosticLog("the link is down: no dial-up entry is set (Host\\dialUpService)");
      } else if (!DialUpPassword(password)) {
        failure = "the stored dial-up password cannot be used";
      } else {
        // The dial blocks this thread; the desktop shows it meanwhile.
        SetState(LinkState::Dialling, entry);
        result = DialEntry(entry, retries, userName, password, rasConnection_, foundUp_, &failure);
        dials_.fetch_add(1, std::memory_order_relaxed);
        if (!result) failedDials_.fetch_add(1, std::memory_order_relaxed);
      }
      if (result) {
        up_.store(true, std::memory_order_release);
        StartWatchdogTimer();
        SetState(LinkState::Up, entry);
      } else {
        RecordDialFailure(entry, failure);
      }
    }
  }
  if (result) lastActivity_.store(GetTickCount(), std::memory_order_relaxed);
  return result;
}

void InternetLink::StampActivity() { lastActivity_.store(GetTickCount(), std::memory_order_relaxed); }

std::int64_t InternetLink::HangUpIn() const {
  if (!IsUp() || Read(kConnectionType) == 0) return -1;
  const std::int64_t idleSeconds = (GetTickCount() - lastActivity_.load(std::memory_order_relaxed)) / 1000;
  return std::max<std::int64_t>(0, Read(kDisconnectSeconds) - idleSeconds);
}

void InternetLink::CheckIdle() {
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
  if (Read(kForceDisconnect) == 0 && openConnections_() != 0) return false;
  if (rasConnection_ != 0) {
    if (!foundUp_) HangUpLink();
    rasConnection_ = 0;
  }
  up_.store(false, std::memory_order_release);
  SetState(LinkState::Down, Status().entry);
  return true;
}

// The watchdog keeps running: a transfer stalled when the link goes is still closed at its limit.
void InternetLink::HangUpLink() {
  if (rasConnection_ != 0 && GetRasFunction(RasString::kHangUp) != nullptr) {
    // A connection someone else made is never hung up by the gateway.
    if (!foundUp_) HangUpRasConnection(rasConnection_);
    rasConnection_ = 0;
  }
  foundUp_ = false;
}

bool InternetLink::StartWatchdogTimer() {
  StopWatchdogTimer();
  watchdogTimer_ = MessageLoop::Current().SetTimer(0, kWatchdogPeriodMs, [this](UINT id) {
    if (id == watchdogTimer_ && id != 0) CheckStalledTransfers();
  });
  return watchdogTimer_ != 0;
}

void InternetLink::StopWatchdogTimer() {
  if (watchdogTimer_ != 0) {
    MessageLoop::Current().KillTimer(watchdogTimer_);
    watchdogTimer_ = 0;
  }
}

void InternetLink::BeginWatch(CSTSocket* socket) {
  std::lock_guard guard(watchLock_);
  watchMap_[socket] = GetTickCount();
}

void InternetLink::EndWatch(CSTSocket* socket) {
  std::lock_guard guard(watchLock_);
  // The buckets stay allocated: a relay begins and ends a watch for every chunk it moves.
  watchMap_.erase(socket);
}

void InternetLink::CheckStalledTransfers() {
  const DWORD limit = static_cast<DWORD>(Read(kTimeout)) * 500u;
  std::lock_guard guard(watchLock_);
  const DWORD now = GetTickCount();
  for (auto it = watchMap_.begin(); it != watchMap_.end();) {
    // The elapsed time as an unsigned difference stays right across the tick count's wrap.
    if (now - it->second > limit) {
      CSTSocket* stalled = it->first;
      const DWORD since = it->second;
      it = watchMap_.erase(it);
      DiagnosticLog("watchdog: closing the connection with %s, stalled for %lu ms", stalled->AddressText().c_str(),
                    static_cast<unsigned long>(now - since));
      stalled->Close();
    } else {
      ++it;
    }
  }
}

void InternetLink::CloseWatchedSockets() {
  std::lock_guard guard(watchLock_);
  for (auto& [socket, since] : watchMap_) socket->Close();
  watchMap_.clear();
}
