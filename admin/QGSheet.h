// The property sheet "Quillgate Administrator": the pages Connection, Clients, Access and
// Redirection, OK and Cancel, and the About entry. A page is made when first brought to the
// front; leaving it, and OK, validate it; only OK stores, and only what the user changed, so
// looking through the pages and cancelling leaves the gateway's settings as they were.
#pragma once

#include <QDialog>
#include <array>

#include "admin/SheetPage.h"

class AccessPage;
class AdminStore;
class ChainingPage;
class ClientsPage;
class ConnectionPage;
class QDialogButtonBox;
class QPushButton;
class QTabWidget;

class QGSheet : public QDialog {
  Q_OBJECT

 public:
  // rasLoaded: the program loaded the Remote Access provider at start.
  QGSheet(AdminStore& store, bool rasLoaded, QWidget* parent = nullptr);
  ~QGSheet() override;

  QTabWidget* Tabs() const { return tabs_; }
  QDialogButtonBox* Buttons() const { return buttons_; }
  QPushButton* OkButton() const;
  QPushButton* CancelButton() const;
  QPushButton* AboutButton() const { return about_; }
  ConnectionPage* Connection() const { return connection_; }
  ClientsPage* Clients() const { return clients_; }
  AccessPage* Access() const { return access_; }
  ChainingPage* Redirection() const { return redirection_; }

  void accept() override;
  // Runs the About box.
  void ShowAbout();

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  // Validates the page at that index (a page never opened has nothing to check). A refused
  // field is handed back, not yet shown.
  std::optional<SheetPage::Problem> LeavePage(int index);
  // Shows the message of a refused field and puts the focus on it.
  void Refuse(const SheetPage::Problem& problem);
  void TabChanged(int index);
  void ReportWriteFailure();

  AdminStore& store_;
  QTabWidget* tabs_ = nullptr;
  QDialogButtonBox* buttons_ = nullptr;
  QPushButton* about_ = nullptr;
  ConnectionPage* connection_ = nullptr;
  ClientsPage* clients_ = nullptr;
  AccessPage* access_ = nullptr;
  ChainingPage* redirection_ = nullptr;
  std::array<SheetPage*, 4> pages_{};
  int current_ = 0;
  bool reverting_ = false;
};
