/*
 * Builds an address editor out of four line edits and steers the typing between them. A key press
 * reaches eventFilter first, which may swallow it and move the focus. Only a key it lets through
 * can change the text and so run Edited, which caps the number and moves on after a third digit.
 * The two share advancedInto_: Edited sets it, and the next key press in one of the fields clears
 * it.
 */
#include "admin/IPAddressEdit.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>

IPAddressEdit::IPAddressEdit(QWidget* parent) : QWidget(parent) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  const int width = QFontMetrics(font()).horizontalAdvance(QStringLiteral("0000")) + 12;
  for (int i = 0; i < 4; ++i) {
    auto* field = new QLineEdit(this);
    // The pattern admits up to three digits, so 999 can be typed; Edited brings it down to 255.
    field->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("\\d{0,3}")), field));
    field->setAlignment(Qt::AlignCenter);
    field->setFixedWidth(width);
    field->installEventFilter(this);
    // textEdited reports the user's edits only, so the setText calls in SetAddress and Edited do
    // not run Edited again.
    connect(field, &QLineEdit::textEdited, this, [this, i] { Edited(i); });
    fields_[static_cast<std::size_t>(i)] = field;
    if (i > 0) layout->addWidget(new QLabel(QStringLiteral("."), this));
    layout->addWidget(field);
  }
  layout->addStretch(1);
  setFocusProxy(fields_[0]);
}

void IPAddressEdit::SetAddress(const AddressOctets& address) {
  for (std::size_t i = 0; i < 4; ++i) fields_[i]->setText(QString::number(address[i]));
}

AddressOctets IPAddressEdit::Address() const {
  AddressOctets address{};
  for (std::size_t i = 0; i < 4; ++i) address[i] = static_cast<std::uint8_t>(fields_[i]->text().toInt());
  return address;
}

int IPAddressEdit::FilledFieldCount() const {
  int filled = 0;
  for (const QLineEdit* field : fields_) filled += field->text().isEmpty() ? 0 : 1;
  return filled;
}

void IPAddressEdit::Edited(int index) {
  QLineEdit* field = fields_[static_cast<std::size_t>(index)];
  if (field->text().toInt() > 255) field->setText(QStringLiteral("255"));
  // Typing 300 becomes 255 and moves on as well, because setText leaves the cursor at the end.
  // Changing a digit in the middle leaves the cursor before position 3 and stays in the field.
  if (field->text().size() == 3 && field->cursorPosition() == 3 && index < 3) {
    FocusField(index + 1);
    advancedInto_ = index + 1;
  }
}

void IPAddressEdit::FocusField(int index) {
  QLineEdit* field = fields_[static_cast<std::size_t>(index)];
  field->setFocus(Qt::OtherFocusReason);
  field->selectAll();
}

bool IPAddressEdit::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
  int index = 0;
  while (index < 4 && fields_[static_cast<std::size_t>(index)] != watched) ++index;
  if (index == 4) return QWidget::eventFilter(watched, event);
  QLineEdit* field = fields_[static_cast<std::size_t>(index)];
  const int key = static_cast<QKeyEvent*>(event)->key();
  // A full stop typed right after a third digit moved on belongs to the field just left.
  const bool justAdvanced = advancedInto_ == index;
  // Cleared by whatever key comes next, so only a key straight after the jump counts. Typing 192
  // and a full stop leaves the focus in the second field; without this the full stop could skip
  // it.
  advancedInto_ = -1;
  if (key == Qt::Key_Period || key == Qt::Key_Space) {
    // In an empty field or the last one the key does nothing, but it is still swallowed.
    if (!justAdvanced && !field->text().isEmpty() && index < 3) FocusField(index + 1);
    return true;
  }
  // With a selection, Backspace must delete the selected digits, even when the cursor stands at 0.
  if (key == Qt::Key_Backspace && field->cursorPosition() == 0 && !field->hasSelectedText() && index > 0) {
    FocusField(index - 1);
    // Drops the selection FocusField made, so the next Backspace removes one digit and not the
    // whole octet.
    fields_[static_cast<std::size_t>(index - 1)]->end(false);
    return true;
  }
  if (key == Qt::Key_Right && field->cursorPosition() == field->text().size() && index < 3) {
    FocusField(index + 1);
    return true;
  }
  if (key == Qt::Key_Left && field->cursorPosition() == 0 && index > 0) {
    FocusField(index - 1);
    return true;
  }
  return QWidget::eventFilter(watched, event);
}
