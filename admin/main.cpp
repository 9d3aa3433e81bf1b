// QGAdmin, the settings program of the gateway: one property sheet.
#include <QApplication>

#include "admin/CQGAdminApp.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  CQGAdminApp admin;
  return admin.Run();
}
