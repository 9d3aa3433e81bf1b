/*
 * Edits one IPRange through a modal dialog. The constructor turns the range into text and choices,
 * builds the controls, fills them and sets which of them are enabled. OK runs accept, which reads
 * the controls back, checks the addresses and writes to the range only after the last check has
 * passed. The dialog keeps a reference to the caller's range, which must therefore outlive it.
 */
#include "admin/IPRangeDialog.h"

#include <QButtonGroup>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QVBoxLayout>

#include "admin/IPAddressEdit.h"
#include "admin/MessageBox.h"
#include "admin/PageIcon.h"
#include "admin/QtText.h"

namespace {

// The dialog's own messages, fixed in the program.
constexpr const char* kBadFrom = "You must enter a valid from IP address!";
constexpr const char* kBadTo = "You must enter a valid to IP address!";
constexpr const char* kFromAboveTo = "The from IP address must be less than or equal to the to IP address!";

}  // namespace

// Any value of always other than 0 selects choice 0, the first button, and 0 selects choice 1, the
// one with times. The times are formatted as hours and minutes, so seconds would not show.
IPRangeDialog::IPRangeDialog(IPRange& range, QWidget* parent)
    : QDialog(parent),
      range_(range),
      timeChoice_(range.always != 0 ? 0 : 1),
      startText_(ToQt(range.start.Format("%H:%M"))),
      stopText_(ToQt(range.stop.Format("%H:%M"))) {
  setWindowTitle(QStringLiteral("IP Range"));
  setModal(true);

  auto* intro = new QLabel(QStringLiteral("Enter the IP range that can access the Quillgate server. You may also "
                                          "optionally enter a time period in which this IP range can access the "
                                          "server."),
                           this);
  intro->setWordWrap(true);
  auto* head = new QHBoxLayout;
  head->addWidget(PageIcon(PageIconKind::Range, this), 0, Qt::AlignTop);
  head->addWidget(intro, 1);

  auto* rangeBox = new QGroupBox(QStringLiteral("IP Range"), this);
  auto* rangeGrid = new QGridLayout(rangeBox);
  from_ = new IPAddressEdit(rangeBox);
  to_ = new IPAddressEdit(rangeBox);
  auto* fromLabel = new QLabel(QStringLiteral("&From"), rangeBox);
  auto* toLabel = new QLabel(QStringLiteral("&To"), rangeBox);
  // A label's mnemonic moves the focus to its buddy, here the first octet of the address.
  fromLabel->setBuddy(from_->Field(0));
  toLabel->setBuddy(to_->Field(0));
  rangeGrid->addWidget(fromLabel, 0, 0);
  rangeGrid->addWidget(from_, 0, 1);
  rangeGrid->addWidget(toLabel, 1, 0);
  rangeGrid->addWidget(to_, 1, 1);
  rangeGrid->setColumnStretch(1, 1);

  auto* timeBox = new QGroupBox(QStringLiteral("Access Time"), this);
  auto* timeLayout = new QVBoxLayout(timeBox);
  always_ = new QRadioButton(QStringLiteral("Computers in this range can &always access the server"), timeBox);
  // The second choice's text runs over two lines.
  between_ = new QRadioButton(QStringLiteral("Computers in this range can access the server\n&between the following "
                                             "times:"),
                              timeBox);
  auto* choice = new QButtonGroup(this);
  // The ids are the values timeChoice_ takes.
  choice->addButton(always_, 0);
  choice->addButton(between_, 1);
  startLabel_ = new QLabel(QStringLiteral("&Start"), timeBox);
  stopLabel_ = new QLabel(QStringLiteral("Sto&p"), timeBox);
  startEdit_ = new QLineEdit(timeBox);
  stopEdit_ = new QLineEdit(timeBox);
  startLabel_->setBuddy(startEdit_);
  stopLabel_->setBuddy(stopEdit_);
  auto* times = new QGridLayout;
  // The left margin sets the times in under the second choice, to which they belong.
  times->setContentsMargins(24, 0, 0, 0);
  times->addWidget(startLabel_, 0, 0);
  times->addWidget(startEdit_, 0, 1);
  times->addWidget(stopLabel_, 1, 0);
  times->addWidget(stopEdit_, 1, 1);
  times->setColumnStretch(2, 1);
  timeLayout->addWidget(always_);
  timeLayout->addWidget(between_);
  timeLayout->addLayout(times);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("&OK"));
  buttons->button(QDialogButtonBox::Ok)->setDefault(true);
  buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("&Cancel"));
  // OK does not close the dialog by itself: it stays open until accept reaches QDialog::accept.
  connect(buttons, &QDialogButtonBox::accepted, this, &IPRangeDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &IPRangeDialog::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(head);
  layout->addWidget(rangeBox);
  layout->addWidget(timeBox);
  layout->addStretch(1);
  layout->addWidget(buttons);

  // Initialisation: the fields into the controls.
  (timeChoice_ == 0 ? always_ : between_)->setChecked(true);
  startEdit_->setText(startText_);
  stopEdit_->setText(stopText_);
  from_->SetAddress(range.from);
  to_->SetAddress(range.to);
  // setChecked does not emit clicked, so the first state of the time fields has to be set by hand.
  EnableTimes(timeChoice_ == 1);
  connect(always_, &QRadioButton::clicked, this, [this] { EnableTimes(false); });
  connect(between_, &QRadioButton::clicked, this, [this] { EnableTimes(true); });
  from_->Field(0)->setFocus();
}

// Only the enabled state changes. The text stays in the fields, so switching to the first choice
// and back loses nothing that was typed.
void IPRangeDialog::EnableTimes(bool enable) {
  for (QWidget* w : std::initializer_list<QWidget*>{startLabel_, stopLabel_, startEdit_, stopEdit_}) {
    w->setEnabled(enable);
  }
}

void IPRangeDialog::accept() {
  timeChoice_ = between_->isChecked() ? 1 : 0;
  startText_ = startEdit_->text();
  stopText_ = stopEdit_->text();
  // Shows the message, waits until it is closed and then puts the focus on the first octet of the
  // address in question. Returning its empty result leaves accept early, with the dialog open and
  // the range unchanged.
  const auto refuse = [this](const char* message, IPAddressEdit* field) {
    ShowMessage(this, message);
    field->Field(0)->setFocus();
  };
  // Both addresses must be complete before they are compared, because an empty octet reads as 0:
  // 10.0.0 with the last field empty would otherwise pass as 10.0.0.0.
  if (!from_->IsComplete()) return refuse(kBadFrom, from_);
  if (!to_->IsComplete()) return refuse(kBadTo, to_);
  if (CompareAddresses(from_->Address(), to_->Address()) > 0) return refuse(kFromAboveTo, from_);
  range_.from = from_->Address();
  range_.to = to_->Address();
  // The reverse of the mapping in the constructor: choice 0 is stored as 1 and choice 1 as 0.
  // Another nonzero value read from the range comes back as 1.
  range_.always = timeChoice_ == 0 ? 1 : 0;
  // The times are taken also when the range is open at all times.
  range_.start = ParseTimeOfDay(FromQt(startText_));
  range_.stop = ParseTimeOfDay(FromQt(stopText_));
  // Comes last, as it ends the dialog with the accepted result, by which time the range holds all
  // the new values.
  QDialog::accept();
}
