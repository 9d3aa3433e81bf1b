// QGSvc: the gateway program. "-s" runs it as a service; otherwise it runs in the foreground.
// "--tray" shows the session icon of the installed service instead; "--version" tells the version.
#include <cstdio>
#include <string_view>

#include "packaging/InstallPaths.h"
#include "resources/service/ServiceStrings.h"
#include "service/app/CQGSvcApp.h"
#include "service/trayicon/SessionIcon.h"

int main(int argc, char** argv) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (first == "--version") {
    std::printf("Quillgate %.*s\n", static_cast<int>(kProductVersion.size()), kProductVersion.data());
    return 0;
  }
  if (first == "--tray") return RunSessionIcon();
  RegisterStringTable(ServiceStringTable());
  CQGSvcApp app(argc, argv);
  if (!app.InitInstance()) return app.ExitInstance();
  int code = 0;
  if (app.RanAsService()) {
    code = app.ServiceExitCode();
  } else {
    code = app.Run();
  }
  app.ExitInstance();
  return code;
}
