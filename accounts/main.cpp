// QGAccounts: the operator's accounts program.
#include <QApplication>

#include "accounts/AccountsWindow.h"

// Starts the accounts program with the remembered gateway, shows its window and returns the event
// loop's result as the exit code.
int main(int argc, char** argv) {
  QApplication application(argc, argv);
  application.setApplicationName(QStringLiteral("QGAccounts"));
  QGuiApplication::setDesktopFileName(QStringLiteral("quillgate-qgaccounts"));
  AccountsWindow window(GatewayChoice::Remembered());
  application.setWindowIcon(window.windowIcon());
  window.show();
  return application.exec();
}
