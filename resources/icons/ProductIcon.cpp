#include "resources/icons/ProductIcon.h"

#include <QGuiApplication>

// The resource of a static library must be made known to the program that links it (outside any
// namespace).
static void InitProductIcon() { Q_INIT_RESOURCE(product); }

QIcon ProductIcon() {
  InitProductIcon();
  QIcon icon;
  for (const int size : {16, 32, 48, 64, 128, 256}) {
    icon.addFile(QStringLiteral(":/product/quillgate-%1.png").arg(size), QSize(size, size));
  }
  return icon;
}

void UseProductIconForWindows() { QGuiApplication::setWindowIcon(ProductIcon()); }
