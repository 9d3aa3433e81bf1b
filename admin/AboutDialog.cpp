/*
 * Builds a modal box that shows the icon and the product version and closes on OK.
 */
#include "admin/AboutDialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "admin/PageIcon.h"
#include "packaging/InstallPaths.h"

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("About Quillgate"));
  setModal(true);
  auto* icon = new QLabel(this);
  icon->setPixmap(ApplicationIcon().pixmap(32, 32));
  // The version of the build, the same as the package's and the uninstall entry's.
  const QString version = QString::fromLatin1(kProductVersion.data(), static_cast<qsizetype>(kProductVersion.size()));
  auto* text = new QLabel(QStringLiteral("Quillgate Version ") + version, this);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("OK"));
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  auto* row = new QHBoxLayout;
  row->addWidget(icon);
  row->addSpacing(12);
  row->addWidget(text, 1);
  row->addWidget(buttons, 0, Qt::AlignTop);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(row);
  // Comes last because sizeHint() depends on the filled layout. expandedTo() takes the larger
  // value on each side: a hint of 300 by 90 gives 340 by 90, and the user cannot resize it.
  setFixedSize(sizeHint().expandedTo(QSize(340, 70)));
}
