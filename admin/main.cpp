// QGAdmin, the settings program of the gateway: one property sheet.
#include <QApplication>

#include "admin/CQGAdminApp.h"
#include "resources/admin/AdminStrings.h"
#include "resources/icons/ProductIcon.h"

int main(int argc, char** argv) {
  RegisterStringTable(AdminStringTable());
  QApplication application(argc, argv);
  UseProductIconForWindows();
  QGuiApplication::setDesktopFileName(QStringLiteral("quillgate-qgadmin"));
  CQGAdminApp admin;
  return admin.Run();
}
