/*
 * Lets the operator set up the passing on of requests to another proxy. The constructor reads each
 * setting into a shown copy and a working value, and Create() fills the controls from the working
 * values. Validate() takes the controls back into the working values, and Store() writes those
 * that differ from their shown copies. Store() does not look at the controls, so Validate() has to
 * succeed first.
 */
#include "admin/ChainingPage.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QVBoxLayout>

#include "admin/AdminStore.h"
#include "admin/DialogInteger.h"
#include "admin/PageIcon.h"
#include "admin/QtText.h"
#include "common/ResourceString.h"
#include "settings/SettingsTable.h"

namespace {

// The section and value names come from the string table.
std::string Name(unsigned id) { return LoadResourceString(id); }

}  // namespace

// Members are initialised in the order of their declaration, so the header must keep the shown
// copies ahead of the values that are read from them.
ChainingPage::ChainingPage(AdminStore& store, QWidget* parent)
    : SheetPage(store, parent),
      shownUseProxy_(kUseProxy, kUseProxy.defaultValue),
      shownAddress_(kProxyAddress, std::string(kProxyAddress.defaultValue)),
      shownPort_(kProxyPort, kProxyPort.defaultValue),
      shownChoice_(kProxyExceptionChoice, kProxyExceptionChoice.defaultValue),
      shownExceptions_(kProxyExceptions, std::string(kProxyExceptions.defaultValue)),
      useProxyValue_(shownUseProxy_.Shown()),
      address_(shownAddress_.Shown()),
      port_(shownPort_.Shown()),
      exceptionChoice_(shownChoice_.Shown()),
      exceptions_(shownExceptions_.Shown()) {
  // The gateway takes any choice but 1 and 2 as "always", and so does the page.
  if (exceptionChoice_ != 1 && exceptionChoice_ != 2) {
    exceptionChoice_ = 0;
    // The shown copy moves along with the working value, so that this correction is not taken for
    // a change by the user: a stored 7 is shown as 0 and compared as 0.
    shownChoice_.SetShown(0);
  }
}

void ChainingPage::Create() {
  auto* intro = new QLabel(QStringLiteral("This page lets you specify if Quillgate will redirect certain requests "
                                          "through another proxy server. If so you can specify the address and port "
                                          "of the other proxy server and when Quillgate should use it."),
                           this);
  intro->setWordWrap(true);
  auto* head = new QHBoxLayout;
  head->addWidget(PageIcon(PageIconKind::Redirection, this), 0, Qt::AlignTop);
  head->addWidget(intro, 1);

  useProxy_ = new QCheckBox(QStringLiteral("&Redirect certain requests through another proxy server"), this);

  serverBox_ = new QGroupBox(QStringLiteral("Server"), this);
  auto* server = new QGridLayout(serverBox_);
  addressLabel_ = new QLabel(QStringLiteral("Proxy server &address"), serverBox_);
  portLabel_ = new QLabel(QStringLiteral("Proxy server &port"), serverBox_);
  addressEdit_ = new QLineEdit(serverBox_);
  portEdit_ = new QLineEdit(serverBox_);
  portEdit_->setMaximumWidth(90);
  addressLabel_->setBuddy(addressEdit_);
  portLabel_->setBuddy(portEdit_);
  server->addWidget(addressLabel_, 0, 0);
  server->addWidget(addressEdit_, 0, 1);
  server->addWidget(portLabel_, 1, 0);
  server->addWidget(portEdit_, 1, 1, Qt::AlignLeft);
  server->setColumnStretch(1, 1);

  conditionBox_ = new QGroupBox(QStringLiteral("Condition"), this);
  auto* condition = new QVBoxLayout(conditionBox_);
  auto* group = new QButtonGroup(this);
  const QString texts[3] = {QStringLiteral("A&lways redirect requests"),
                            QStringLiteral("Do &not redirect requests for addresses beginning with"),
                            QStringLiteral("Only redirect requests for addresses &beginning with")};
  // A button's index is the value that gets stored: 0 for always, 1 for all but the listed
  // beginnings, 2 for the listed beginnings only.
  for (int i = 0; i < 3; ++i) {
    choices_[i] = new QRadioButton(texts[i], conditionBox_);
    group->addButton(choices_[i], i);
    condition->addWidget(choices_[i]);
    connect(choices_[i], &QRadioButton::clicked, this, [this] { UpdateControlStates(); });
  }
  exceptionsEdit_ = new QPlainTextEdit(conditionBox_);
  exceptionsEdit_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Tab moves on to the next control instead of entering a tab character into the list.
  exceptionsEdit_->setTabChangesFocus(true);
  exceptionsEdit_->setMinimumHeight(60);
  hint_ = new QLabel(QStringLiteral("Use semicolons ( ; ) to separate entries."), conditionBox_);
  condition->addWidget(exceptionsEdit_, 1);
  condition->addWidget(hint_);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(head);
  layout->addWidget(useProxy_);
  layout->addWidget(serverBox_);
  layout->addWidget(conditionBox_, 1);

  // Initialisation.
  useProxy_->setChecked(useProxyValue_ != 0);
  addressEdit_->setText(ToQt(address_));
  portEdit_->setText(QString::number(port_));
  if (exceptionChoice_ >= 0 && exceptionChoice_ < 3) choices_[exceptionChoice_]->setChecked(true);
  exceptionsEdit_->setPlainText(ToQt(exceptions_));
  // Needed once by hand, because setChecked() does not send the clicked signal that otherwise
  // brings the states up to date.
  UpdateControlStates();
  connect(useProxy_, &QCheckBox::clicked, this, [this] { UpdateControlStates(); });
}

// The check box governs all the other inputs, and the list and its hint also need a choice other
// than "always". With the box ticked and choice 0, the address, port and choices can be used while
// the list is greyed out.
void ChainingPage::UpdateControlStates() {
  const bool use = useProxy_->isChecked();
  const bool always = choices_[0]->isChecked();
  for (QWidget* w : std::initializer_list<QWidget*>{serverBox_, addressLabel_, addressEdit_, portLabel_, portEdit_,
                                                    conditionBox_, choices_[0], choices_[1], choices_[2]}) {
    w->setEnabled(use);
  }
  // The list sits inside the condition box; it follows its own rule.
  exceptionsEdit_->setEnabled(use && !always);
  hint_->setEnabled(use && !always);
}

std::optional<SheetPage::Problem> ChainingPage::Validate() {
  const auto port = ParseDialogInteger(FromQt(portEdit_->text()));
  // Returning before any member is set keeps the earlier values whole when the port does not
  // parse. The problem carries the field that it concerns.
  if (!port) return Problem{ToQt(LoadResourceString(AdminString::kParseInteger)), portEdit_};
  useProxyValue_ = useProxy_->isChecked() ? 1 : 0;
  address_ = FromQt(addressEdit_->text());
  port_ = *port;
  // With neither the second nor the third button checked, the choice is 0, the same fallback as in
  // the constructor.
  exceptionChoice_ = choices_[1]->isChecked() ? 1 : choices_[2]->isChecked() ? 2 : 0;
  exceptions_ = FromQt(exceptionsEdit_->toPlainText());
  return std::nullopt;
}

void ChainingPage::Store() {
  const std::string section = Name(AdminString::kConnectionSection);
  // Each setting is compared and written on its own, so unchanged ones are left alone. The results
  // are not looked at here: AdminStore remembers a failed write, and the writes after it are still
  // tried.
  if (shownUseProxy_.NeedsWrite(useProxyValue_)) {
    Writes().WriteInt(section, Name(AdminString::kUseProxyValue), useProxyValue_);
  }
  if (shownAddress_.NeedsWrite(address_)) {
    Writes().WriteString(section, Name(AdminString::kProxyAddressValue), address_);
  }
  if (shownPort_.NeedsWrite(port_)) Writes().WriteInt(section, Name(AdminString::kProxyPortValue), port_);
  if (shownChoice_.NeedsWrite(exceptionChoice_)) {
    Writes().WriteInt(section, Name(AdminString::kExceptionChoiceValue), exceptionChoice_);
  }
  if (shownExceptions_.NeedsWrite(exceptions_)) {
    Writes().WriteString(section, Name(AdminString::kExceptionsValue), exceptions_);
  }
}
