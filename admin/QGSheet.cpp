/*
 * Runs the settings sheet: four pages share one AdminStore, and each creates its controls when
 * first shown. A tab change and OK both validate the page in current_ through LeavePage, and a
 * problem found there goes to Refuse and stops the action. OK then stores the created pages and
 * reports a failed write, while Cancel closes the sheet without storing.
 */
#include "admin/QGSheet.h"

#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "admin/AboutDialog.h"
#include "admin/AccessPage.h"
#include "admin/AdminStore.h"
#include "admin/ChainingPage.h"
#include "admin/ClientsPage.h"
#include "admin/ConnectionPage.h"
#include "admin/MessageBox.h"
#include "admin/PageIcon.h"
#include "admin/QtText.h"
#include "common/ResourceString.h"
#include "platform/registry/RegistryAccess.h"

QGSheet::QGSheet(AdminStore& store, bool rasLoaded, QWidget* parent) : QDialog(parent), store_(store) {
  setWindowTitle(ToQt(LoadResourceString(AdminString::kSheetCaption)));
  setWindowIcon(ApplicationIcon());

  tabs_ = new QTabWidget(this);
  // The pages read their settings now, in this order; their widgets come later.
  connection_ = new ConnectionPage(store, rasLoaded, tabs_);
  clients_ = new ClientsPage(store, tabs_);
  access_ = new AccessPage(store, tabs_);
  redirection_ = new ChainingPage(store, tabs_);
  // The order must match the addTab calls below, because a tab's index is used to find its page
  // here.
  pages_ = {connection_, clients_, access_, redirection_};
  tabs_->addTab(connection_, QStringLiteral("Connection"));
  tabs_->addTab(clients_, QStringLiteral("Clients"));
  tabs_->addTab(access_, QStringLiteral("Access"));
  tabs_->addTab(redirection_, QStringLiteral("Redirection"));
  // Every page gets the room of the largest one, as the sheet is laid out before the later
  // pages exist.
  tabs_->setMinimumSize(500, 470);

  buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  // The button shows the menu item's text without its mnemonic: the pages' own mnemonics
  // ("&All computers", "Proxy server &address") keep Alt+A.
  about_ = new QPushButton(ToQt(LoadResourceString(AdminString::kAboutMenuItem)).remove(QLatin1Char('&')), this);
  // In a dialog an auto-default button becomes the default when it has the focus, and Enter would
  // then open the About box.
  about_->setAutoDefault(false);
  OkButton()->setDefault(true);
  connect(buttons_, &QDialogButtonBox::accepted, this, &QGSheet::accept);
  connect(buttons_, &QDialogButtonBox::rejected, this, &QGSheet::reject);
  connect(about_, &QPushButton::clicked, this, &QGSheet::ShowAbout);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tabs_);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(about_);
  bottom->addStretch(1);
  bottom->addWidget(buttons_);
  layout->addLayout(bottom);

  tabs_->setCurrentIndex(0);
  connection_->EnsureCreated();
  // Connected last, so that adding the tabs does not run TabChanged; the first page is therefore
  // created by hand above.
  connect(tabs_, &QTabWidget::currentChanged, this, &QGSheet::TabChanged);
}

QGSheet::~QGSheet() = default;

QPushButton* QGSheet::OkButton() const { return buttons_->button(QDialogButtonBox::Ok); }
QPushButton* QGSheet::CancelButton() const { return buttons_->button(QDialogButtonBox::Cancel); }

std::optional<SheetPage::Problem> QGSheet::LeavePage(int index) {
  SheetPage* page = pages_[static_cast<std::size_t>(index)];
  if (!page->IsCreated()) return std::nullopt;
  return page->Validate();
}

void QGSheet::Refuse(const SheetPage::Problem& problem) {
  // The message box blocks until it is closed; the focus is set afterwards, so it ends up on the
  // field.
  ShowMessage(this, FromQt(problem.message));
  if (problem.field != nullptr) {
    problem.field->setFocus(Qt::OtherFocusReason);
    // Selecting the text lets the user type straight over the refused value; other kinds of
    // control only get the focus.
    if (auto* edit = qobject_cast<QLineEdit*>(problem.field)) edit->selectAll();
  }
}

// The signal comes after the tab has changed, so index is the new page and current_ still the one
// being left. Going from Clients (1) to Access (2) with a bad field on Clients validates page 1,
// sets the tab back to 1 and leaves current_ at 1.
void QGSheet::TabChanged(int index) {
  if (reverting_) return;
  if (const auto problem = LeavePage(current_)) {
    // The page that refused stays in front.
    reverting_ = true;
    // This emits currentChanged at once and so enters TabChanged again; reverting_ makes that
    // inner call return without validating a second time.
    tabs_->setCurrentIndex(current_);
    reverting_ = false;
    // Only now is the refused page in front again, so its field can be seen and take the focus.
    Refuse(*problem);
    return;
  }
  current_ = index;
  pages_[static_cast<std::size_t>(index)]->EnsureCreated();
}

// Validating the front page is enough, since TabChanged let the user leave the others only after
// they had passed. Nothing is stored before this check.
void QGSheet::accept() {
  if (const auto problem = LeavePage(current_)) {
    Refuse(*problem);
    return;
  }
  for (SheetPage* page : pages_) {
    if (page->IsCreated()) page->Store();
  }
  // Asked once, after the last page has stored, so one OK shows at most one such message. The
  // sheet closes after it all the same.
  ReportWriteFailure();
  QDialog::accept();
}

void QGSheet::ReportWriteFailure() {
  if (store_.TakeFailureToReport()) {
    ShowResourceMessage(this, AdminString::kWriteFailed, RegistryFolder());
  }
}

void QGSheet::ShowAbout() {
  AboutDialog about(this);
  about.exec();
}

void QGSheet::contextMenuEvent(QContextMenuEvent* event) {
  // The About entry is also where a window's own menu would offer it.
  QMenu menu(this);
  menu.addAction(ToQt(LoadResourceString(AdminString::kAboutMenuItem)), this, &QGSheet::ShowAbout);
  menu.exec(event->globalPos());
}
