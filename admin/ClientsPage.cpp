/*
 * Lets the operator set the port for the browsers and keeps the advice above it in step with what
 * is typed. PortChanged() rebuilds the advice from the raw text, while port_ changes only when
 * Validate() has parsed that text. Store() then writes port_ if it differs from the value shown at
 * first.
 */
#include "admin/ClientsPage.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "admin/AdminStore.h"
#include "admin/ClientsMessage.h"
#include "admin/DialogInteger.h"
#include "admin/PageIcon.h"
#include "admin/QtText.h"
#include "common/ResourceString.h"
#include "settings/SettingsTable.h"

// The advice is built from port_, and port_ from shownPort_, so the header must declare them in
// this order.
ClientsPage::ClientsPage(AdminStore& store, QWidget* parent)
    : SheetPage(store, parent),
      shownPort_(kWwwClientPort, kWwwClientPort.defaultValue),
      port_(shownPort_.Shown()),
      adviceText_(BuildClientsMessage(std::to_string(port_))) {}

void ClientsPage::Create() {
  advice_ = new QLabel(ToQt(adviceText_), this);
  advice_->setWordWrap(true);
  auto* head = new QHBoxLayout;
  head->addWidget(PageIcon(PageIconKind::Clients, this), 0, Qt::AlignTop);
  head->addWidget(advice_, 1);

  auto* lead = new QLabel(QStringLiteral("Quillgate should communicate with web browser clients "
                                         "on the port specified below:"),
                          this);
  lead->setWordWrap(true);
  auto* portLabel = new QLabel(QStringLiteral("&Port"), this);
  portEdit_ = new QLineEdit(this);
  // Only digits may be typed.
  portEdit_->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("\\d*")), portEdit_));
  portEdit_->setMaximumWidth(90);
  portLabel->setBuddy(portEdit_);
  auto* portRow = new QHBoxLayout;
  portRow->addWidget(portLabel);
  portRow->addWidget(portEdit_);
  portRow->addStretch(1);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(head);
  layout->addSpacing(12);
  layout->addWidget(lead);
  layout->addLayout(portRow);
  layout->addStretch(1);

  // Set before textChanged is connected, because the constructor has already built the advice for
  // this port.
  portEdit_->setText(QString::number(port_));
  connect(portEdit_, &QLineEdit::textChanged, this, [this] { PortChanged(); });
  portEdit_->installEventFilter(this);
}

bool ClientsPage::eventFilter(QObject* watched, QEvent* event) {
  // Leaving the field rebuilds the advice even when the text is the same, which looks up this
  // computer's address afresh.
  if (watched == portEdit_ && event->type() == QEvent::FocusOut) PortChanged();
  return SheetPage::eventFilter(watched, event);
}

void ClientsPage::PortChanged() {
  adviceText_ = BuildClientsMessage(FromQt(portEdit_->text()));
  advice_->setText(ToQt(adviceText_));
}

std::optional<SheetPage::Problem> ClientsPage::Validate() {
  // The validator lets an empty field and any number of digits through, so the text still has to
  // be parsed.
  const auto port = ParseDialogInteger(FromQt(portEdit_->text()));
  if (!port) return Problem{ToQt(LoadResourceString(AdminString::kParseInteger)), portEdit_};
  port_ = *port;
  return std::nullopt;
}

void ClientsPage::Store() {
  if (shownPort_.NeedsWrite(port_)) Writes().WriteInt("Connection", "wwwClientPort", port_);
}
