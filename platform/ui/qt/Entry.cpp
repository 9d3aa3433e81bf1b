// The one exported symbol of libqgui.so.
#include "platform/ui/qt/QtWindowSystem.h"

namespace {

// The program keeps quiet once it runs; the toolkit's warnings have no reader here.
void DropMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

}  // namespace

extern "C" __attribute__((visibility("default"))) WindowSystem* QgOpenWindowSystem(WindowSystem::IconMessageSink sink) {
  qInstallMessageHandler(DropMessage);
  auto windowSystem = std::make_unique<QtWindowSystem>(std::move(sink));
  if (!windowSystem->Start()) return nullptr;
  return windowSystem.release();
}
