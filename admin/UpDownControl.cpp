/*
 * Pairs two small arrow buttons with a line edit and steps the number it holds. Arrow clicks, and
 * the key presses caught by an event filter on the edit, both end in Step, which reads the edit
 * before moving and writes the result back. The edit is held by plain pointer, so it must exist
 * for as long as steps can arrive.
 */
#include "admin/UpDownControl.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "admin/DialogInteger.h"
#include "admin/QtText.h"

UpDownControl::UpDownControl(QLineEdit* buddy, QWidget* parent)
    : QWidget(parent), buddy_(buddy), up_(new QToolButton(this)), down_(new QToolButton(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  for (QToolButton* arrow : {up_, down_}) {
    arrow->setArrowType(arrow == up_ ? Qt::UpArrow : Qt::DownArrow);
    arrow->setAutoRepeat(true);
    // Clicking an arrow leaves the keyboard focus where it was.
    arrow->setFocusPolicy(Qt::NoFocus);
    arrow->setFixedSize(18, 12);
    layout->addWidget(arrow);
  }
  connect(up_, &QToolButton::clicked, this, [this] { Step(1); });
  connect(down_, &QToolButton::clicked, this, [this] { Step(-1); });
  buddy_->installEventFilter(this);
  buddy_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
}

void UpDownControl::SetRange(int lower, int upper) {
  lower_ = lower;
  upper_ = upper;
  // The bounds may come in either order, but std::clamp needs the smaller one first.
  position_ = std::clamp(position_, std::min(lower, upper), std::max(lower, upper));
}

void UpDownControl::Step(int direction) {
  // Text that does not parse leaves the last position as the starting point.
  if (const auto typed = ParseDialogInteger(FromQt(buddy_->text()))) position_ = *typed;
  const int low = std::min(lower_, upper_);
  const int high = std::max(lower_, upper_);
  // Clamped before the step as well: with 0 to 100 and 250 typed, Down gives 99, not 100.
  position_ = std::clamp(position_, low, high);
  position_ = std::clamp(position_ + direction, low, high);
  buddy_->setText(QString::number(position_));
}

bool UpDownControl::eventFilter(QObject* watched, QEvent* event) {
  if (watched == buddy_ && event->type() == QEvent::KeyPress && isEnabled()) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Up || key == Qt::Key_Down) {
      Step(key == Qt::Key_Up ? 1 : -1);
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}
