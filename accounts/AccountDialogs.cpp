/*
 * Builds the dialogs that ask for a duration, an expiry, a rate or a gateway, and the icon and
 * rate text they share with the main window. Each constructor fills its fields from the caller's
 * values, and after the dialog is accepted the caller reads the choice back through an accessor.
 * Where input can be unusable, Update runs on each change and enables OK only while the fields
 * make sense.
 */
#include "accounts/AccountDialogs.h"

#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <cmath>

#include "admin/QtText.h"
#include "console/AccountText.h"
#include "console/AdminClient.h"

// The icon is compiled into this library: a static library's resources must be named once.
static void InitAccountsResources() { Q_INIT_RESOURCE(accounts); }

QIcon AccountsIcon() {
  // The resources must be registered before the first ":/accounts/" path is opened, or the
  // pictures would not be found.
  InitAccountsResources();
  const QPixmap large(QStringLiteral(":/accounts/quillgate-accounts.png"));
  const QPixmap medium(QStringLiteral(":/accounts/quillgate-accounts-48.png"));
  QIcon icon;
  for (const int size : {16, 32, 48, 64, 128, 256}) {
    // Sizes up to 48 come from the medium picture, which needs less shrinking; the large one
    // serves the bigger sizes, and all of them if the medium one did not load.
    const QPixmap& from = size <= 48 && !medium.isNull() ? medium : large;
    icon.addPixmap(from.width() == size ? from
                                        : from.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  }
  return icon;
}

QString RateShown(double rate) {
  // 2.5 * 100 is the whole number 250, so the rate shows as "2.50"; 0.125 * 100 is 12.5, so
  // FormatRateText writes it instead.
  return rate * 100 == std::floor(rate * 100) ? QString::number(rate, 'f', 2) : ToQt(FormatRateText(rate));
}

namespace {

// The box is a child of the dialog, which deletes it. Its buttons end exec() with Accepted or
// Rejected, which is what callers test.
QDialogButtonBox* OkCancel(QDialog* dialog) {
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  return buttons;
}

}  // namespace

GiveTimeDialog::GiveTimeDialog(const QString& machines, double rate, QWidget* parent) : QDialog(parent), rate_(rate) {
  setWindowTitle(QStringLiteral("Give time"));
  setWindowIcon(AccountsIcon());
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("Give browsing time to %1, from now.").arg(machines), this));
  auto* form = new QFormLayout;
  duration_ = new QLineEdit(this);
  duration_->setPlaceholderText(QStringLiteral("minutes, or h:mm"));
  form->addRow(QStringLiteral("&Time:"), duration_);
  price_ = new QLabel(this);
  form->addRow(QStringLiteral("Price:"), price_);
  layout->addLayout(form);
  buttons_ = OkCancel(this);
  buttons_->button(QDialogButtonBox::Ok)->setText(QStringLiteral("&Give"));
  layout->addWidget(buttons_);
  // Connected only after price_ and buttons_ exist, because setting the text below already runs
  // Update, which uses both.
  connect(duration_, &QLineEdit::textChanged, this, &GiveTimeDialog::Update);
  duration_->setText(QStringLiteral("60"));
  // With the text selected, the first key typed replaces the suggested 60.
  duration_->selectAll();
  Update();
}

std::int64_t GiveTimeDialog::Seconds() const {
  std::int64_t seconds = 0;
  // ParseDuration's result is used only when it succeeds, so unreadable text and a typed zero look
  // the same to Update: both give 0.
  return ParseDuration(FromQt(duration_->text().trimmed()), seconds) ? seconds : 0;
}

void GiveTimeDialog::Update() {
  const std::int64_t seconds = Seconds();
  // OK follows every keystroke, so the dialog cannot be accepted with a duration of zero or less.
  buttons_->button(QDialogButtonBox::Ok)->setEnabled(seconds > 0);
  if (seconds <= 0) {
    price_->setText(QStringLiteral("(type minutes, such as 90, or h:mm, such as 1:30)"));
    return;
  }
  price_->setText(QStringLiteral("%1 for %2 at %3 an hour")
                      .arg(ToQt(FormatPrice(rate_, seconds)), ToQt(FormatHoursMinutes(seconds)), RateShown(rate_)));
}

ExpiryDialog::ExpiryDialog(const QString& machines, Time initial, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Set expiry"));
  setWindowIcon(AccountsIcon());
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QStringLiteral("%1 may browse until:").arg(machines), this));
  edit_ = new QDateTimeEdit(QDateTime::fromSecsSinceEpoch(initial.GetTime()), this);
  edit_->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm"));
  edit_->setCalendarPopup(true);
  // The gateway keeps an expiry as a 32-bit count of seconds.
  edit_->setMinimumDateTime(QDateTime::fromSecsSinceEpoch(0));
  edit_->setMaximumDateTime(QDateTime::fromSecsSinceEpoch(2145916800));  // 2038-01-01
  layout->addWidget(edit_);
  layout->addWidget(OkCancel(this));
}

Time ExpiryDialog::Expiry() const {
  const QDateTime chosen = edit_->dateTime();
  const QDate d = chosen.date();
  const QTime t = chosen.time();
  // The seconds are dropped, as the field shows only minutes: an initial time of 15:20:35 left
  // untouched comes back as 15:20:00. The parts shown are passed on as local time.
  return Time(d.year(), d.month(), d.day(), t.hour(), t.minute(), 0);
}

RateDialog::RateDialog(double rate, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Hourly rate"));
  setWindowIcon(AccountsIcon());
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(
      new QLabel(QStringLiteral("The price of an hour's browsing, as the gateway's pages show it:"), this));
  edit_ = new QDoubleSpinBox(this);
  // The range is set before the value because a spin box clamps to its range, and its default ends
  // at 99.99.
  edit_->setRange(0, 1000000);
  edit_->setDecimals(2);
  edit_->setValue(rate);
  layout->addWidget(edit_);
  layout->addWidget(OkCancel(this));
}

double RateDialog::Rate() const { return edit_->value(); }

ConnectDialog::ConnectDialog(const GatewayChoice& choice, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Connect to"));
  setWindowIcon(AccountsIcon());
  auto* layout = new QVBoxLayout(this);
  local_ = new QRadioButton(
      QStringLiteral("The gateway on &this computer (administration port %1)").arg(DefaultAdminPort()), this);
  other_ = new QRadioButton(QStringLiteral("&Another gateway:"), this);
  layout->addWidget(local_);
  layout->addWidget(other_);
  auto* form = new QFormLayout;
  host_ = new QLineEdit(ToQt(choice.host), this);
  port_ = new QSpinBox(this);
  // As with the rate, the range comes first: the default maximum of 99 would cut a port number
  // short.
  port_->setRange(1, 65535);
  // A port of 0 means none was chosen yet, so the default administration port is offered.
  port_->setValue(choice.port != 0 ? static_cast<int>(choice.port) : static_cast<int>(DefaultAdminPort()));
  form->addRow(QStringLiteral("&Host:"), host_);
  form->addRow(QStringLiteral("&Port:"), port_);
  layout->addLayout(form);
  buttons_ = OkCancel(this);
  layout->addWidget(buttons_);
  (choice.local ? local_ : other_)->setChecked(true);
  // Watching one radio button is enough: the two share a parent and exclude each other, so
  // choosing either one toggles local_. The initial check above came before this connection, hence
  // the direct call to Update below.
  connect(local_, &QRadioButton::toggled, this, &ConnectDialog::Update);
  connect(host_, &QLineEdit::textChanged, this, &ConnectDialog::Update);
  Update();
}

void ConnectDialog::Update() {
  host_->setEnabled(other_->isChecked());
  port_->setEnabled(other_->isChecked());
  // This computer needs no host, so OK is barred only when another gateway is chosen and its host
  // is blank.
  buttons_->button(QDialogButtonBox::Ok)->setEnabled(local_->isChecked() || !host_->text().trimmed().isEmpty());
}

GatewayChoice ConnectDialog::Choice() const {
  GatewayChoice choice;
  choice.local = local_->isChecked();
  // Host and port are returned even when this computer is chosen, so what was typed is not lost;
  // choice.local tells which applies.
  choice.host = FromQt(host_->text().trimmed());
  choice.port = static_cast<unsigned>(port_->value());
  return choice;
}
