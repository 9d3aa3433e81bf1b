#include "service/app/CQGSvcApp.h"

#include <csignal>
#include <string>

#include "common/ResourceString.h"
#include "common/SharedStrings.h"
#include "common/Text.h"
#include "platform/diagnostics/DiagnosticLog.h"
#include "platform/eventlog/EventLog.h"
#include "platform/msgloop/MessageLoop.h"
#include "platform/service/ProcessLimits.h"
#include "platform/service/Service.h"
#include "platform/service/Version.h"
#include "platform/ui/Shell.h"
#include "service/app/ServiceHost.h"
#include "service/gateway/RegistryGuard.h"
#include "settings/SettingsTable.h"

bool ServiceMode = false;

void ReportServiceFailure(const char* operation) {
  const DWORD error = GetLastError();
  RecordError(error);
  EVENTSOURCE_HANDLE source = RegisterEventSource(nullptr, CQGSvcApp::kServiceName);
  const std::string line = std::string(CQGSvcApp::kServiceName) + " error: " + std::to_string(error);
  if (source != nullptr) {
    ReportEvent(source, EVENTLOG_ERROR_TYPE, 0, 0, {line, operation});
    DeregisterEventSource(source);
  }
}

CQGSvcApp::CQGSvcApp(int argc, char** argv) : firstArgument_(argc > 1 ? argv[1] : "") {}

CQGSvcApp::~CQGSvcApp() = default;

bool CQGSvcApp::DecideServiceMode(DWORD platformId, DWORD majorVersion, const std::string& firstArgument) {
  const bool ntFamily = platformId == VER_PLATFORM_WIN32_NT && majorVersion >= 3;
  return ntFamily && EqualsIgnoringCase(firstArgument, "-s");
}

bool CQGSvcApp::InitInstance() {
  InitSharedStrings();
  // Sockets need no process-wide set-up beyond room for many descriptors.
  RaiseOpenFileLimit();
  SetProfileKey("Velomar", LoadResourceString(ServiceString::kProductName));

  OSVERSIONINFO version;
  GetVersionEx(&version);
  ServiceMode = DecideServiceMode(version.dwPlatformId, version.dwMajorVersion, firstArgument_);
  // The store is chosen here, once; every setting the gateway reads later comes from it.
  SelectSettingsStore(ServiceMode ? SettingsStore::Entries : SettingsStore::Profile);
  // Nothing is read before the folder is this gateway's alone and every hive is sound: a
  // damaged or unwritable registry is an error, never a fresh start.
  registryLock_ = TakeRegistry();
  if (!registryLock_) {
    exitCode_ = 1;
    return false;
  }
  if (Read(kDiagnostics) != 0) EnableDiagnosticLog(true);

  if (ServiceMode) {
    mainWindow_ = std::make_unique<CMainFrame>();
    ranAsService_ = true;
    static const SERVICE_TABLE_ENTRY table[] = {{kServiceName, ServiceEntry}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcher(table)) {
      ReportServiceFailure("StartServiceCtrlDispatcher failed.");
      serviceExitCode_ = 1;
    } else if (ServiceRunFailed()) {
      serviceExitCode_ = 1;
    }
    return true;
  }

  gateway_ = std::make_unique<GatewayHost>();
  mainWindow_ = std::make_unique<CMainFrame>(gateway_.get());
  // Program mode: SIGINT and SIGTERM act as the Shutdown command. The signals are blocked
  // before the window system starts threads of its own, which inherit that.
  MessageLoop& loop = MessageLoop::Current();
  CMainFrame* frame = mainWindow_.get();
  loop.WatchSignals({SIGINT, SIGTERM}, [frame](int) { frame->Shutdown(); });
  mainWindow_->CreateTrayIcon();
  timerId_ = mainWindow_->StartTimer();
  return true;
}

// With an icon the window system's loop serves the message loop as well, on this thread.
// When the display goes (a logout, an X server that ends), the gateway serves on without its icon
// until Shutdown (SIGTERM, SIGINT), then ends as it always does: the accounts saved, exit 0.
int CQGSvcApp::Run() {
  return RunWindowSystemLoop(MessageLoop::Current(), [this](int code) {
    ExitInstance();
    return code;
  });
}

int CQGSvcApp::ExitInstance() {
  if (gateway_) gateway_->Delete();
  mainWindow_.reset();
  gateway_.reset();
  CloseWindowSystem();
  if (MessageLoop* loop = MessageLoop::CurrentIfAny()) loop->UnwatchSignals();
  return exitCode_;
}
