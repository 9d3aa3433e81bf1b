/*
 * Shows a gateway's accounts in a sortable table and sends it the user's actions on the selected
 * machines. A timer, and each action once it is done, calls Refresh, which fetches the list and
 * the status on a worker thread and hands a snapshot back to the window's thread, where Apply
 * fills the table. Actions run on the window's thread instead, one address after another, and
 * report in the message line. The selection is carried across refreshes by address, since row
 * numbers change with sorting and with the list. The table and the rate change only through Apply,
 * except that connecting elsewhere empties them first.
 */
#include "accounts/AccountsWindow.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>
#include <cstdlib>

#include "accounts/AccountDialogs.h"
#include "admin/QtText.h"
#include "console/AccountText.h"

namespace {

// A cell that sorts by a number of its own (the seconds behind "1:30", a time behind its text).
class SortedItem : public QTableWidgetItem {
 public:
  // The key sits under Qt::UserRole, apart from the shown text, so changing how a cell reads does
  // not change how it sorts.
  SortedItem(const QString& text, qlonglong key) : QTableWidgetItem(text) { setData(Qt::UserRole, key); }
  bool operator<(const QTableWidgetItem& other) const override {
    return data(Qt::UserRole).toLongLong() < other.data(Qt::UserRole).toLongLong();
  }
};

std::uint32_t AddressKey(const std::string& address) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (std::sscanf(address.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return 0;
  return (a & 0xFF) << 24 | (b & 0xFF) << 16 | (c & 0xFF) << 8 | (d & 0xFF);
}

// A reason as the end of a sentence: its full stop, unless it ends in a question of its own.
QString Sentence(const QString& text) {
  return text.endsWith(QLatin1Char('.')) || text.endsWith(QLatin1Char('?')) || text.endsWith(QLatin1Char('!'))
             ? text
             : text + QLatin1Char('.');
}

// Up to three addresses are named; from four on the text gives only the number, such as "4
// machines", to keep messages and dialogs short.
QString Joined(const QStringList& addresses) {
  return addresses.size() <= 3 ? addresses.join(QStringLiteral(", "))
                               : QStringLiteral("%1 machines").arg(addresses.size());
}

}  // namespace

// Builds the widgets first, then connects them, and only then starts refreshing, because
// UpdateButtons, UpdateTitleLine and Apply use the labels, buttons and table created here.
AccountsWindow::AccountsWindow(GatewayChoice gateway, QWidget* parent)
    : QMainWindow(parent), gateway_(std::move(gateway)) {
  setWindowTitle(QStringLiteral("Quillgate Accounts"));
  setWindowIcon(AccountsIcon());

  // Alt+G is the Give time button's; the menu takes Alt+A.
  QMenu* menu = menuBar()->addMenu(QStringLiteral("G&ateway"));
  menu->addAction(QStringLiteral("&Connect to…"), this, &AccountsWindow::OpenConnect);
  menu->addAction(QStringLiteral("&Refresh"), QKeySequence::Refresh, this, &AccountsWindow::Refresh);
  menu->addSeparator();
  menu->addAction(QStringLiteral("&Quit"), QKeySequence::Quit, this, &QWidget::close);

  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  auto* top = new QHBoxLayout;
  where_ = new QLabel(central);
  rateLabel_ = new QLabel(central);
  top->addWidget(where_, 1);
  top->addWidget(rateLabel_);
  layout->addLayout(top);

  table_ = new QTableWidget(0, kColumns, central);
  table_->setHorizontalHeaderLabels({QStringLiteral("Address"), QStringLiteral("State"), QStringLiteral("Time left"),
                                     QStringLiteral("Expires"), QStringLiteral("Activated")});
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->verticalHeader()->hide();
  table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 8);
  // Each column as wide as its cells, the last one taking the rest, after every refresh too.
  table_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  table_->horizontalHeader()->setStretchLastSection(true);
  // Sorting by address is only the starting order; a click on a header changes it, and later
  // refreshes keep the user's choice.
  table_->setSortingEnabled(true);
  table_->sortByColumn(kAddress, Qt::AscendingOrder);
  layout->addWidget(table_, 1);

  auto* buttons = new QHBoxLayout;
  give_ = new QPushButton(QStringLiteral("&Give time…"), central);
  end_ = new QPushButton(QStringLiteral("&End time"), central);
  expiry_ = new QPushButton(QStringLiteral("&Set expiry…"), central);
  rate_ = new QPushButton(QStringLiteral("Hourly &rate…"), central);
  for (QPushButton* b : {give_, end_, expiry_}) buttons->addWidget(b);
  buttons->addStretch(1);
  buttons->addWidget(rate_);
  layout->addLayout(buttons);

  message_ = new QLabel(central);
  message_->setWordWrap(true);
  message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(message_);
  setCentralWidget(central);
  resize(640, 400);

  connect(give_, &QPushButton::clicked, this, &AccountsWindow::OpenGiveTime);
  connect(end_, &QPushButton::clicked, this, [this] { EndSelected(); });
  connect(expiry_, &QPushButton::clicked, this, &AccountsWindow::OpenSetExpiry);
  connect(rate_, &QPushButton::clicked, this, &AccountsWindow::OpenHourlyRate);
  // Covers changes made by the user as well as those made when a refresh restores the selection.
  connect(table_, &QTableWidget::itemSelectionChanged, this, &AccountsWindow::UpdateButtons);

  timer_ = new QTimer(this);
  connect(timer_, &QTimer::timeout, this, &AccountsWindow::Refresh);
  timer_->start(kRefreshMs);
  UpdateTitleLine();
  UpdateButtons();
  // The timer first fires after a whole interval, so the first list is asked for directly.
  Refresh();
}

// Destroying a std::thread that is still joinable ends the program, so a running fetch is waited
// for. A result it has already queued is dropped with the window, because the window is the
// receiver of the queued call.
AccountsWindow::~AccountsWindow() {
  if (refresher_.joinable()) refresher_.join();
}

// Built anew for each use, so a client always follows the current gateway_.
AdminClient AccountsWindow::Client() const { return AdminClient(gateway_.Host(), gateway_.Port()); }

// The list is fetched on a thread of its own, so that a gateway that does not answer never
// freezes the window; its result comes back through the event loop.
void AccountsWindow::Refresh() {
  // The flag stays set until the queued call runs in the window's thread. A timer tick or an
  // action that comes during a fetch therefore starts no second one.
  if (refreshing_.exchange(true)) return;
  // The earlier thread has already queued its result and is about to end, so this wait is short.
  // It is needed because assigning to a joinable std::thread ends the program.
  if (refresher_.joinable()) refresher_.join();
  // The client is made here, in the window's thread, and moved into the worker, which therefore
  // never reads gateway_ while ConnectTo may be changing it.
  refresher_ = std::thread([this, client = Client()]() mutable {
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->result = client.ListAccounts(snapshot->accounts);
    // The status is asked for only after the list arrived, so result keeps the first failure, and
    // Ok() means that both parts of the snapshot are filled.
    if (snapshot->result.Ok()) snapshot->result = client.Status(snapshot->status);
    // Widgets may be touched only in the window's own thread, so the worker does no more than
    // queue this call. The snapshot is shared, which keeps it alive after the worker has ended.
    QMetaObject::invokeMethod(
        this,
        [this, snapshot] {
          refreshing_ = false;
          Apply(*snapshot);
        },
        Qt::QueuedConnection);
  });
}

// After a failure the table and the rate keep what the last good refresh showed, and only the
// message changes. After a success the rate is taken first, then the rows are rebuilt and the
// selection is restored.
void AccountsWindow::Apply(const Snapshot& snapshot) {
  if (!snapshot.result.Ok()) {
    ShowMessage(QStringLiteral("Cannot read the accounts: %1").arg(Sentence(ToQt(snapshot.result.message))), true);
    // Must follow ShowMessage, which resets this flag. It marks the message as one that the next
    // good refresh may remove.
    messageFromRefresh_ = true;
    return;
  }
  // Only a refresh's own error is cleared here; the outcome of an action, such as time given,
  // stays readable through later successful refreshes.
  if (messageFromRefresh_) {
    ShowMessage(QString(), false);
    messageFromRefresh_ = false;
  }
  for (const auto& [name, value] : snapshot.status) {
    if (name == "rate") {
      rateValue_ = std::strtod(value.c_str(), nullptr);
      rateKnown_ = true;
    }
  }
  UpdateTitleLine();

  // Taken before the rows are overwritten, since the selection belongs to row positions and not to
  // addresses.
  const QStringList selected = SelectedAddresses();
  // With sorting on, setting a cell in the sorted column would move its row at once, and the
  // remaining cells of that record would land in another row.
  table_->setSortingEnabled(false);
  table_->setRowCount(static_cast<int>(snapshot.accounts.size()));
  int row = 0;
  for (const AccountRecord& a : snapshot.accounts) {
    const AccountState state = StateOf(a);
    table_->setItem(row, kAddress, new SortedItem(ToQt(a.address), AddressKey(a.address)));
    table_->setItem(row, kState, new SortedItem(ToQt(StateText(state)), static_cast<int>(state)));
    // Sorted by the seconds themselves, so the wording of the text has no influence on the order.
    table_->setItem(row, kTimeLeft, new SortedItem(ToQt(FormatTimeLeft(a.secondsLeft, a.expiry)), a.secondsLeft));
    table_->setItem(row, kExpiry, new SortedItem(ToQt(FormatLocalTime(a.expiry)), a.expiry));
    table_->setItem(row, kActivated, new SortedItem(ToQt(FormatLocalTime(a.activated)), a.activated));
    table_->item(row, kTimeLeft)->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    if (state == AccountState::kBrowsing) {
      table_->item(row, kState)->setForeground(QColor(0x1f, 0x6b, 0x43));
    } else if (state == AccountState::kNoTime) {
      table_->item(row, kState)->setForeground(QColor(0x9a, 0x24, 0x1b));
    }
    ++row;
  }
  // Turning sorting back on sorts the rows at once by the column and direction in use, so the
  // selection is restored only after it.
  table_->setSortingEnabled(true);
  SelectAddresses(selected);
}

// Selects exactly the rows whose address is listed; an address that has left the table is passed
// over.
void AccountsWindow::SelectAddresses(const QStringList& addresses) {
  table_->clearSelection();
  const auto mode = table_->selectionMode();
  // In the usual extended mode each selectRow would replace the one before and leave only the last
  // row selected. Multi-selection adds rows, and the usual mode is put back afterwards.
  table_->setSelectionMode(QAbstractItemView::MultiSelection);
  for (int row = 0; row < table_->rowCount(); ++row) {
    if (QTableWidgetItem* item = table_->item(row, kAddress); item && addresses.contains(item->text()))
      table_->selectRow(row);
  }
  table_->setSelectionMode(mode);
  // Called directly too, so the buttons are right even if no selection signal came.
  UpdateButtons();
}

// Reads the rows from top to bottom, so addresses come in the order shown, which is also the order
// in which actions are sent.
QStringList AccountsWindow::SelectedAddresses() const {
  QStringList addresses;
  for (int row = 0; row < table_->rowCount(); ++row) {
    QTableWidgetItem* item = table_->item(row, kAddress);
    if (item != nullptr && item->isSelected()) addresses << item->text();
  }
  return addresses;
}

void AccountsWindow::UpdateButtons() {
  const bool any = !SelectedAddresses().isEmpty();
  give_->setEnabled(any);
  end_->setEnabled(any);
  expiry_->setEnabled(any);
}

void AccountsWindow::UpdateTitleLine() {
  where_->setText(QStringLiteral("Gateway: %1").arg(ToQt(gateway_.Describe())));
  // Money shows two decimals, unless the rate was set with more.
  const QString rate = RateShown(rateValue_);
  // Until a status has brought a rate, the label says unknown instead of showing a number.
  rateLabel_->setText(rateKnown_ ? QStringLiteral("Hourly rate: %1").arg(rate)
                                 : QStringLiteral("Hourly rate: unknown"));
}

void AccountsWindow::ShowMessage(const QString& text, bool error) {
  // An empty text is never an error, so clearing the line also removes the red frame.
  messageIsError_ = error && !text.isEmpty();
  message_->setText(text);
  message_->setStyleSheet(messageIsError_ ? QStringLiteral("QLabel { background: #fbe3e1; color: #7a1a12; "
                                                           "border: 1px solid #c0392b; padding: 4px; }")
                                          : QString());
  // Any message counts as an action's own unless Apply marks it afterwards.
  messageFromRefresh_ = false;
}

// Runs act for each selected address in turn and stops at the first failure; what was done before
// it is not undone. The text in done must have exactly one placeholder left, which receives the
// machines.
void AccountsWindow::ForEachSelected(const QString& done,
                                     const std::function<AdminResult(AdminClient&, const std::string&)>& act) {
  const QStringList addresses = SelectedAddresses();
  if (addresses.isEmpty()) return;
  AdminClient client = Client();
  QStringList finished;
  // The calls block the window, so the wait cursor is shown. Each way out must restore it once, as
  // override cursors stack.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  for (const QString& address : addresses) {
    const AdminResult result = act(client, FromQt(address));
    if (!result.Ok()) {
      QApplication::restoreOverrideCursor();
      QString text = QStringLiteral("%1: %2").arg(address, Sentence(ToQt(result.message)));
      if (!finished.isEmpty()) text = QStringLiteral("Done for %1. ").arg(finished.join(QStringLiteral(", "))) + text;
      ShowMessage(text, true);
      // Also needed after a failure, because the addresses handled before it have changed.
      Refresh();
      return;
    }
    finished << address;
  }
  QApplication::restoreOverrideCursor();
  ShowMessage(done.arg(Joined(finished)), false);
  Refresh();
}

void AccountsWindow::GiveSelected(std::int64_t seconds) {
  // arg fills the lowest placeholder number present: the duration takes %1 here, and %2 remains
  // for the machines in ForEachSelected.
  ForEachSelected(QStringLiteral("Gave %1 to %2: the gateway answered OK.").arg(ToQt(FormatHoursMinutes(seconds))),
                  [seconds](AdminClient& client, const std::string& address) { return client.Give(address, seconds); });
}

void AccountsWindow::EndSelected() {
  ForEachSelected(QStringLiteral("The time of %1 ended now: the gateway answered OK."),
                  [](AdminClient& client, const std::string& address) { return client.End(address); });
}

// The time is known here but the machines are filled in later, so %1 is replaced by the text "%1".
// The two-argument arg replaces both in one pass and leaves that new placeholder alone.
void AccountsWindow::SetExpirySelected(Time expiry) {
  ForEachSelected(
      QStringLiteral("%1 may browse until %2: the gateway answered OK.")
          .arg(QStringLiteral("%1"), ToQt(FormatLocalTime(expiry.GetTime()))),
      [expiry](AdminClient& client, const std::string& address) { return client.SetExpiry(address, expiry); });
}

// Does not store the new rate itself; the refresh that follows reads it back from the gateway, so
// the label shows what the gateway holds.
void AccountsWindow::SetRate(double rate) {
  const AdminResult result = Client().SetRate(rate);
  if (result.Ok()) {
    ShowMessage(QStringLiteral("The hourly rate is now %1: the gateway answered OK.").arg(RateShown(rate)), false);
  } else {
    ShowMessage(QStringLiteral("The rate was not set: %1").arg(Sentence(ToQt(result.message))), true);
  }
  Refresh();
}

// gateway_ is replaced before anything else, since both the title line and the next client are
// made from it. The rows and the rate are dropped because they describe the gateway left behind.
void AccountsWindow::ConnectTo(const GatewayChoice& gateway) {
  gateway_ = gateway;
  gateway_.Remember();
  rateKnown_ = false;
  table_->setRowCount(0);
  ShowMessage(QString(), false);
  UpdateTitleLine();
  Refresh();
}

void AccountsWindow::OpenGiveTime() {
  const QStringList addresses = SelectedAddresses();
  if (addresses.isEmpty()) return;
  GiveTimeDialog dialog(Joined(addresses), rateValue_, this);
  // The dialog already bars OK for a duration of zero or less; the test here keeps the rule at the
  // point of sending.
  if (dialog.exec() == QDialog::Accepted && dialog.Seconds() > 0) GiveSelected(dialog.Seconds());
}

void AccountsWindow::OpenSetExpiry() {
  const QStringList addresses = SelectedAddresses();
  if (addresses.isEmpty()) return;
  // Proposes one hour (3600 seconds) from now.
  ExpiryDialog dialog(Joined(addresses), Time(Time::GetCurrentTime().GetTime() + 3600), this);
  if (dialog.exec() == QDialog::Accepted) SetExpirySelected(dialog.Expiry());
}

void AccountsWindow::OpenHourlyRate() {
  RateDialog dialog(rateValue_, this);
  if (dialog.exec() == QDialog::Accepted) SetRate(dialog.Rate());
}

void AccountsWindow::OpenConnect() {
  ConnectDialog dialog(gateway_, this);
  if (dialog.exec() == QDialog::Accepted) ConnectTo(dialog.Choice());
}
