// One application object on the offscreen platform for all tests; local time is UTC, so the
// times the ranges show do not depend on the machine.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QtGlobal>
#include <cstdio>
#include <ctime>

#include "resources/admin/AdminStrings.h"

namespace {

// The offscreen platform says at every window that it has no window manager to tell sizes to.
void QuietHandler(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (message.contains(QLatin1String("propagateSizeHints"))) return;
  std::fprintf(stderr, "%s\n", qPrintable(message));
  if (type == QtFatalMsg) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("TZ", "UTC", 1);
  // Whichever test loads the Remote Access provider first, it is the simulated one.
  setenv("QUILLGATE_RAS_LIBRARY", QG_SIM_RAS_LIBRARY, 1);
  tzset();
  RegisterStringTable(AdminStringTable());
  qInstallMessageHandler(QuietHandler);
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
