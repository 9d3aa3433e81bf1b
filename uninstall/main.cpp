// UninstQG: removes an installed Quillgate after a confirmation.
#include <QApplication>

#include "uninstall/UninstallApp.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  UninstallApp uninstaller;
  return uninstaller.InitInstance();
}
