// QGAdmin, the settings program of the gateway: one property sheet.
#include <QApplication>

#include "admin/CQGAdminApp.h"
#include "resources/admin/AdminStrings.h"

int main(int argc, char** argv) {
  RegisterStringTable(AdminStringTable());
  QApplication application(argc, argv);
  CQGAdminApp admin;
  return admin.Run();
}
