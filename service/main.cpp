// QGSvc: the gateway program. "-s" runs it as a service; otherwise it runs in the foreground.
#include "resources/service/ServiceStrings.h"
#include "service/app/CQGSvcApp.h"

int main(int argc, char** argv) {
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
