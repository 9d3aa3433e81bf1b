// The gateway program's entry: the choice of run mode, the service entry with its status
// reports, control handler and service loop, the event-log reporter, and the exit path.
#pragma once

#include <memory>
#include <string>

#include "platform/registry/HiveHealth.h"
#include "platform/wintypes.h"
#include "service/app/GatewayHost.h"
#include "service/mainframe/CMainFrame.h"

class CQGSvcApp {
 public:
  static constexpr const char* kServiceName = "Quillgate";

  CQGSvcApp(int argc, char** argv);
  ~CQGSvcApp();

  // True to enter the program's message loop, false to end the process.
  bool InitInstance();
  // Program mode: the main thread's message loop, until the quit; its exit code.
  int Run();
  // Deletes the gateway object and the main window; the program's exit code.
  int ExitInstance();

  // After a service run there is no message loop to enter.
  bool RanAsService() const { return ranAsService_; }
  // 0 after the dispatcher returned, 1 after it failed.
  int ServiceExitCode() const { return serviceExitCode_; }

  // The mode decision: service mode on the NT family with "-s" (any case) as first argument.
  static bool DecideServiceMode(DWORD platformId, DWORD majorVersion, const std::string& firstArgument);

 private:
  std::string firstArgument_;
  UINT timerId_ = 0;
  // Program mode: the gateway the main window's timer ticks, on this thread. (In service mode the
  // service thread runs one of its own.)
  std::unique_ptr<GatewayHost> gateway_;
  std::unique_ptr<CMainFrame> mainWindow_;
  bool ranAsService_ = false;
  int serviceExitCode_ = 0;
  int exitCode_ = 0;
  std::unique_ptr<RegFolderLock> registryLock_;  // held until the program ends
};

// True when the program runs as a service; decided once at start, before any setting is read.
extern bool ServiceMode;

// The event-log reporter: the platform's last error and the name of the failed operation.
void ReportServiceFailure(const char* operation);
