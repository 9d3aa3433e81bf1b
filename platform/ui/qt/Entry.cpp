// The one exported symbol of libqgui.so.
#include "platform/ui/qt/QtWindowSystem.h"

namespace {

// The program keeps quiet once it runs; the toolkit's warnings have no reader here. Two of them
// matter: a display connection that broke (the X server ended, the compositor went), after which
// the toolkit would end the process on its own (exit from inside its loop, which runs the
// process's exit handlers while the gateway's threads still work), and any fatal error, after
// which it would abort. Either way the program is told first and ends in order.
void DropMessage(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type == QtFatalMsg || text.contains(QLatin1String("connection broke"))) QtWindowSystem::DisplayLost();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) WindowSystem* QgOpenWindowSystem(WindowSystem::IconMessageSink sink) {
  qInstallMessageHandler(DropMessage);
  auto windowSystem = std::make_unique<QtWindowSystem>(std::move(sink));
  if (!windowSystem->Start()) return nullptr;
  return windowSystem.release();
}
