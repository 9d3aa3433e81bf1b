#include "service/app/ServiceHost.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/diagnostics/DiagnosticLog.h"
#include "platform/msgloop/Event.h"
#include "platform/msgloop/MessageLoop.h"
#include "platform/service/Service.h"
#include "service/app/CQGSvcApp.h"
#include "service/app/GatewayHost.h"
#include "service/gateway/GatewayServer.h"
#include "service/gateway/GatewayStatus.h"

namespace {

constexpr DWORD kStartWaitHintMs = 3000;
constexpr DWORD kLoopWaitMs = 10;
constexpr int kPassesPerTick = 200;

// The control handler and the service thread both report; their reports never interleave.
std::mutex statusLock;
SERVICE_STATUS serviceStatus;
SERVICE_STATUS_HANDLE statusHandle = nullptr;
DWORD checkPoint = 1;
std::atomic<DWORD> lastRecordedError{0};
std::atomic<bool> runFailed{false};
// Created by the service loop, signalled by the control handler.
std::shared_ptr<Event> stopEvent;
std::mutex stopEventLock;
int tickPasses = 0;
bool ticked = false;

bool ReportStatus(DWORD state, DWORD exitCode, DWORD waitHint) {
  std::lock_guard guard(statusLock);
  serviceStatus.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP;
  serviceStatus.dwCurrentState = state;
  serviceStatus.dwWin32ExitCode = exitCode;
  serviceStatus.dwWaitHint = waitHint;
  serviceStatus.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : checkPoint++;
  const bool reported = SetServiceStatus(statusHandle, &serviceStatus) != 0;
  if (!reported) ReportServiceFailure("SetServiceStatus");
  return reported;
}

void ControlHandler(DWORD control) {
  if (control == SERVICE_CONTROL_STOP) {
    ReportStatus(SERVICE_STOP_PENDING, 0, 0);
    std::lock_guard guard(stopEventLock);
    if (stopEvent) stopEvent->Set();
    return;
  }
  DWORD current;
  {
    std::lock_guard guard(statusLock);
    current = serviceStatus.dwCurrentState;
  }
  ReportStatus(current, 0, 0);
}

// The link and the counts of browsers and accounts, for `systemctl status`.
void ReportStatusLine(const GatewayHost& host) {
  GatewayServer* server = host.Gateway();
  if (server == nullptr) return;
  std::lock_guard guard(statusLock);
  if (serviceStatus.dwCurrentState == SERVICE_RUNNING) SetServiceStatusText(statusHandle, ServiceStatusLine(*server));
}

void ServiceLoop() {
  auto stop = std::make_shared<Event>(true, false);
  {
    std::lock_guard guard(stopEventLock);
    stopEvent = stop;
  }
  // The gateway of this service run lives on this thread.
  GatewayHost gateway;
  if (ReportStatus(SERVICE_RUNNING, 0, 0)) {
    MessageLoop& loop = MessageLoop::Current();
    for (;;) {
      if (++tickPasses > kPassesPerTick) {
        // The listeners open at the first tick: the line tells when they may be expected.
        if (!ticked) DiagnosticLog("service loop: first tick on pass %d of %u ms waits", tickPasses, kLoopWaitMs);
        ticked = true;
        tickPasses = 0;
        if (!gateway.Tick(true)) {
          runFailed.store(true);
          break;
        }
        ReportStatusLine(gateway);
      }
      if (stop->Wait(kLoopWaitMs)) break;
      // The gateway's listeners and administration connections live on this thread.
      while (loop.PeekMessage()) loop.PumpMessage();
    }
  }
  // The gateway ends on the thread that ran it, before the service reports itself stopped: its
  // connections are ended and the accounts saved first.
  gateway.Delete();
  std::lock_guard guard(stopEventLock);
  stopEvent.reset();
}

}  // namespace

DWORD LastRecordedError() { return lastRecordedError.load(); }

bool ServiceRunFailed() { return runFailed.load(); }

void RecordError(DWORD error) { lastRecordedError.store(error); }

void ServiceEntry(DWORD /*argc*/, char** /*argv*/) {
  statusHandle = RegisterServiceCtrlHandler(CQGSvcApp::kServiceName, ControlHandler);
  if (statusHandle == nullptr) return;
  {
    std::lock_guard guard(statusLock);
    serviceStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    serviceStatus.dwServiceSpecificExitCode = 0;
  }
  if (ReportStatus(SERVICE_START_PENDING, 0, kStartWaitHintMs)) ServiceLoop();
  ReportStatus(SERVICE_STOPPED, LastRecordedError(), 0);
}
