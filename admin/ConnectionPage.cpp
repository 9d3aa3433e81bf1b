/*
 * Lets the operator choose between the LAN and a dial-up entry with its login, password and idle
 * time. The constructor reads the stored values, Create() puts them into the controls and lists
 * the phone book, Validate() takes the controls back into the members, and Store() writes what
 * changed. The chosen entry has no member of its own: SelectedEntry() reads it from the combo box.
 * The password is kept both as stored and as plain text, so that Store() can tell an edited
 * password from one that only needs sealing.
 */
#include "admin/ConnectionPage.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

#include "admin/AdminStore.h"
#include "admin/DialogInteger.h"
#include "admin/MessageBox.h"
#include "admin/PageIcon.h"
#include "admin/QtText.h"
#include "admin/RemoteAccess.h"
#include "admin/ResourceText.h"
#include "admin/UpDownControl.h"
#include "common/ResourceString.h"
#include "common/Text.h"
#include "platform/protect/Protect.h"
#include "platform/ras/RasBinding.h"
#include "settings/SettingsTable.h"

namespace {

constexpr std::string_view kConnection = "Connection";
constexpr std::string_view kHost = "Host";
// Both limits are themselves allowed: 1 and 1000000 pass, 0 and 1000001 are refused. The message
// about a refused value is filled from the same constants.
constexpr std::int32_t kFewestSeconds = 1;
constexpr std::int32_t kMostSeconds = 1000000;
// The arrows step only up to here; more may be typed.
constexpr int kSpinTop = 32767;
constexpr DWORD kFirstCapacity = 10;

// The combo box keeps its entries sorted as the platform's sorted lists do: without regard to
// case.
bool SortsBefore(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // The casts matter because tolower() is undefined for negative values, which a plain char can
    // hold for bytes above 127. Comparing in lower case puts "alpha" before "Beta", although a
    // capital B has the lower character code.
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

// Members are initialised in the order of their declaration, so the shown copies have to be
// declared before the working values and the plain password that are taken from them.
ConnectionPage::ConnectionPage(AdminStore& store, bool rasLoaded, QWidget* parent)
    : SheetPage(store, parent),
      ras_(rasLoaded),
      // Dial-up and 120 seconds while nothing is stored (the gateway assumes the LAN and 60).
      shownType_(kConnectionType, 1),
      shownSeconds_(kDisconnectSeconds, 120),
      shownEntry_(kDialUpService, ""),
      shownLogin_(kLoginName, ""),
      shownPassword_(kLoginPassword, ""),
      shownForce_(kForceDisconnect, 0),
      shownPasswordText_(UnprotectSecret(shownPassword_.Shown())),
      connectionType_(shownType_.Shown()),
      disconnectSeconds_(shownSeconds_.Shown()),
      loginNameText_(shownLogin_.Shown()),
      passwordText_(shownPasswordText_),
      forceDisconnect_(shownForce_.Shown()) {
  // Without dial-up networking the page offers the LAN only; the stored choice stays as it is
  // unless the user makes one.
  if (!DialUpPossible()) {
    connectionType_ = 0;
    // Changing the shown copy as well keeps Store() from taking the forced LAN for a choice by the
    // user: with 1 stored, both values compared are 0.
    shownType_.SetShown(0);
  }
}

// The library comes first, so that the installation is looked into only when the library was
// loaded.
bool ConnectionPage::DialUpPossible() const { return ras_ && IsRemoteAccessInstalled(); }

void ConnectionPage::Create() {
  auto* intro = new QLabel(QStringLiteral("Specify how Quillgate will connect to the Internet. For a dial-up "
                                          "connection, specify when the connection should be dropped. You must "
                                          "install dial-up networking if you wish to dial-up to connect to the "
                                          "Internet."),
                           this);
  intro->setWordWrap(true);
  auto* head = new QHBoxLayout;
  head->addWidget(PageIcon(PageIconKind::Connection, this), 0, Qt::AlignTop);
  head->addWidget(intro, 1);

  lan_ = new QRadioButton(QStringLiteral("Connect via my &LAN"), this);
  dialUp_ = new QRadioButton(QStringLiteral("Connect using a &dial-up account"), this);
  auto* choice = new QButtonGroup(this);
  choice->addButton(lan_, 0);
  choice->addButton(dialUp_, 1);

  group_ = new QGroupBox(QStringLiteral("Dial-up Properties"), this);
  auto* grid = new QGridLayout(group_);
  entryLabel_ = new QLabel(QStringLiteral("&Connection"), group_);
  entries_ = new QComboBox(group_);
  entries_->setEditable(false);
  entries_->setMaxVisibleItems(12);
  entryLabel_->setBuddy(entries_);
  new_ = new QPushButton(QStringLiteral("&New Connection..."), group_);
  properties_ = new QPushButton(QStringLiteral("P&roperties..."), group_);
  // Keeps Enter, pressed in one of the fields, from triggering these buttons.
  for (QPushButton* b : {new_, properties_}) b->setAutoDefault(false);
  auto* entryButtons = new QHBoxLayout;
  entryButtons->addStretch(1);
  entryButtons->addWidget(new_);
  entryButtons->addWidget(properties_);

  loginLabel_ = new QLabel(QStringLiteral("Lo&gin name"), group_);
  passwordLabel_ = new QLabel(QStringLiteral("&Password"), group_);
  loginName_ = new QLineEdit(group_);
  password_ = new QLineEdit(group_);
  password_->setEchoMode(QLineEdit::Password);
  loginLabel_->setBuddy(loginName_);
  passwordLabel_->setBuddy(password_);

  afterLabel_ = new QLabel(QStringLiteral("Disconnect &after"), group_);
  seconds_ = new QLineEdit(group_);
  seconds_->setMaximumWidth(80);
  spin_ = new UpDownControl(seconds_, group_);
  afterLabel_->setBuddy(seconds_);
  secondsLabel_ = new QLabel(QStringLiteral("seconds of inactivity."), group_);
  auto* secondsRow = new QHBoxLayout;
  secondsRow->setSpacing(2);
  secondsRow->addWidget(seconds_);
  secondsRow->addWidget(spin_);
  secondsRow->addSpacing(6);
  secondsRow->addWidget(secondsLabel_);
  secondsRow->addStretch(1);
  force_ = new QCheckBox(QStringLiteral("Always &force disconnection"), group_);

  grid->addWidget(entryLabel_, 0, 0);
  grid->addWidget(entries_, 0, 1);
  grid->addLayout(entryButtons, 1, 1);
  grid->addWidget(loginLabel_, 2, 0);
  grid->addWidget(loginName_, 2, 1);
  grid->addWidget(passwordLabel_, 3, 0);
  grid->addWidget(password_, 3, 1);
  grid->addWidget(afterLabel_, 4, 0);
  grid->addLayout(secondsRow, 4, 1);
  grid->addWidget(force_, 5, 0, 1, 2);
  grid->setColumnStretch(1, 1);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(head);
  layout->addSpacing(6);
  layout->addWidget(lan_);
  layout->addWidget(dialUp_);
  layout->addWidget(group_);
  layout->addStretch(1);

  // Initialisation: the fields into the controls, the enable states, the phone book, the arrows'
  // range.
  (connectionType_ == 0 ? lan_ : dialUp_)->setChecked(true);
  seconds_->setText(QString::number(disconnectSeconds_));
  loginName_->setText(ToQt(loginNameText_));
  password_->setText(ToQt(passwordText_));
  force_->setChecked(forceDisconnect_ != 0);
  UpdateControlStates();
  // Follows UpdateControlStates(), which switches Properties on together with the other dial-up
  // controls; an empty phone book then switches it off again.
  RefreshPhonebookList();
  // What the list ended up selecting becomes the value to compare with. A stored entry that the
  // phone book lacks selects nothing, and this keeps that empty selection from passing for a
  // change by the user.
  shownEntry_.SetShown(SelectedEntry());
  spin_->SetRange(1, kSpinTop);

  connect(lan_, &QRadioButton::clicked, this, [this] { UpdateControlStates(); });
  connect(dialUp_, &QRadioButton::clicked, this, [this] { UpdateControlStates(); });
  connect(new_, &QPushButton::clicked, this, [this] { NewConnection(); });
  connect(properties_, &QPushButton::clicked, this, [this] { EditProperties(); });
}

void ConnectionPage::UpdateControlStates() {
  // The controls are null until Create() has made them, so an earlier call must end here.
  if (!IsCreated() || lan_ == nullptr) return;
  dialUp_->setEnabled(DialUpPossible());
  lan_->setEnabled(true);
  const bool lanChosen = lan_->isChecked();
  group_->setEnabled(!lanChosen);
  for (QWidget* w :
       std::initializer_list<QWidget*>{entryLabel_, entries_, new_, properties_, loginLabel_, passwordLabel_,
                                       loginName_, password_, afterLabel_, seconds_, spin_, secondsLabel_, force_}) {
    w->setEnabled(!lanChosen);
  }
}

void ConnectionPage::RefreshPhonebookList() {
  std::vector<std::string> names;
  // A result of 0 means that there is nothing to tell; any other is the number of the message to
  // show. Without the library the names stay empty and no message appears.
  const unsigned message = ras_ ? EnumPhonebookEntries(names, kFirstCapacity, true) : 0;
  if (message != 0) {
    ShowResourceMessage(this, message);
  }
  // The sort is stable, so names that differ only in case keep the order in which they were
  // listed. It has to come before the box is filled, because the search below uses positions in
  // names as row numbers.
  std::stable_sort(names.begin(), names.end(), SortsBefore);
  entries_->clear();
  for (const std::string& name : names) entries_->addItem(ToQt(name));
  if (entries_->count() == 0) {
    properties_->setEnabled(false);
    return;
  }
  const std::string stored = ReadStored(kDialUpService).value_or("");
  // With nothing stored the first entry is taken. Otherwise the search starts from -1 and ends at
  // the first match: for Home and Office, a stored "OFFICE" selects row 1. Without a match -1
  // remains, which leaves the box with no selection.
  int selected = stored.empty() ? 0 : -1;
  for (int i = 0; selected < 0 && i < static_cast<int>(names.size()); ++i) {
    if (EqualsIgnoringCase(names[static_cast<std::size_t>(i)], stored)) selected = i;
  }
  entries_->setCurrentIndex(selected);
  properties_->setEnabled(true);
}

void ConnectionPage::NewConnection() {
  if (!ras_) {
    ShowResourceMessage(this, AdminString::kRasNotInstalled);
    return;
  }
  const auto create = BindRas<RasCreatePhonebookEntryAFn>(RasString::kCreatePhonebookEntry);
  if (create == nullptr) return;
  // Remote Access functions return 0 for success, and only then can there be a new entry to list.
  // The null argument stands for the default phone book.
  if (create(this, nullptr) == 0) RefreshPhonebookList();
}

void ConnectionPage::EditProperties() {
  // Properties can be enabled with nothing selected, when the phone book has entries but not the
  // stored one.
  if (entries_->currentIndex() < 0) return;
  const std::string entry = FromQt(entries_->currentText());
  if (!ras_) return;
  const auto edit = BindRas<RasEditPhonebookEntryAFn>(RasString::kEditPhonebookEntry);
  if (edit == nullptr) return;
  edit(this, nullptr, entry.c_str());
}

std::optional<SheetPage::Problem> ConnectionPage::Validate() {
  const auto seconds = ParseDialogInteger(FromQt(seconds_->text()));
  if (!seconds) return Problem{ToQt(LoadResourceString(AdminString::kParseInteger)), seconds_};
  // Members are set only after this check, so a refused number leaves all of them as they were.
  if (*seconds < kFewestSeconds || *seconds > kMostSeconds) {
    return Problem{ToQt(FormatResourceString(AdminString::kParseIntegerRange,
                                             {std::to_string(kFewestSeconds), std::to_string(kMostSeconds)})),
                   seconds_};
  }
  connectionType_ = dialUp_->isChecked() ? 1 : 0;
  disconnectSeconds_ = *seconds;
  loginNameText_ = FromQt(loginName_->text());
  passwordText_ = FromQt(password_->text());
  forceDisconnect_ = force_->isChecked() ? 1 : 0;
  return std::nullopt;
}

// An empty string stands for no selection, which is also what an empty phone book gives.
std::string ConnectionPage::SelectedEntry() const {
  return entries_->currentIndex() >= 0 ? FromQt(entries_->currentText()) : std::string();
}

void ConnectionPage::Store() {
  AdminStore& writes = Writes();
  if (shownType_.NeedsWrite(connectionType_)) writes.WriteInt(kConnection, "ConnectionType", connectionType_);
  if (shownSeconds_.NeedsWrite(disconnectSeconds_)) {
    writes.WriteInt(kHost, "DisconnectSeconds", disconnectSeconds_);
  }
  const std::string entry = SelectedEntry();
  if (shownEntry_.NeedsWrite(entry)) writes.WriteString(kHost, "DialUpService", entry);
  if (shownLogin_.NeedsWrite(loginNameText_)) writes.WriteString(kHost, "LoginName", loginNameText_);
  // The password is never stored in the clear: when it cannot be sealed it is not stored. One
  // stored in the clear by an earlier installation is sealed now, unchanged.
  const std::string& stored = shownPassword_.Shown();
  // The prefix marks a sealed password, so any other text that is not empty counts as clear. A
  // stored "abc" is therefore sealed on the next OK even when the field was not touched, while an
  // empty one does not call for sealing.
  const bool storedClear = !stored.empty() && !stored.starts_with("qgp1:");
  // Being read-only is checked before sealing, so that a failure to seal is not recorded when
  // nothing could have been written anyway.
  if ((passwordText_ != shownPasswordText_ || storedClear) && !writes.ReadOnly()) {
    const std::string sealed = ProtectSecret(passwordText_);
    if (!sealed.empty()) {
      writes.WriteString(kHost, "LoginPassword", sealed);
    } else {
      // An empty result means that sealing failed. No write is tried that could record this, so it
      // is recorded here, and the stored password stays as it was.
      writes.Failed();
    }
  }
  if (shownForce_.NeedsWrite(forceDisconnect_)) writes.WriteInt(kHost, "ForceDisconnect", forceDisconnect_);
}
