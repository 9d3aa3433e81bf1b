/*
 * Takes the page icons from the standard pictures of the application's current style, and the
 * program's own icon from ProductIcon.
 */
#include "admin/PageIcon.h"

#include <QApplication>
#include <QLabel>
#include <QStyle>

#include "resources/icons/ProductIcon.h"

namespace {

QStyle::StandardPixmap PixmapOf(PageIconKind kind) {
  switch (kind) {
    case PageIconKind::Connection: return QStyle::SP_DriveNetIcon;
    case PageIconKind::Clients: return QStyle::SP_ComputerIcon;
    case PageIconKind::Access: return QStyle::SP_DialogYesButton;
    case PageIconKind::Redirection: return QStyle::SP_ArrowForward;
    case PageIconKind::Range: return QStyle::SP_FileDialogDetailedView;
  }
  // Every enumerator returns above, so this serves only a value outside the enumeration.
  return QStyle::SP_ComputerIcon;
}

}  // namespace

QLabel* PageIcon(PageIconKind kind, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(QApplication::style()->standardIcon(PixmapOf(kind)).pixmap(32, 32));
  // Larger than the picture by 8 and 4 pixels; with the alignment below, the spare room falls to
  // its right and beneath it.
  label->setFixedSize(40, 36);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}

QIcon ApplicationIcon() { return ProductIcon(); }
