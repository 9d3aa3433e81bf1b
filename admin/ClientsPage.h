// The "Clients" page: the port on which the gateway accepts the browsers, and the advice on how
// to set each browser up. A changed port is stored on OK.
#pragma once

#include <cstdint>
#include <string>

#include "admin/SheetPage.h"
#include "admin/ShownSetting.h"

class QLabel;
class QLineEdit;

class ClientsPage : public SheetPage {
  Q_OBJECT

 public:
  ClientsPage(AdminStore& store, QWidget* parent);

  std::optional<Problem> Validate() override;
  void Store() override;

  QLineEdit* PortEdit() const { return portEdit_; }
  QLabel* Advice() const { return advice_; }

 protected:
  void Create() override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void PortChanged();

  ShownInt shownPort_;
  std::int32_t port_;
  std::string adviceText_;
  QLineEdit* portEdit_ = nullptr;
  QLabel* advice_ = nullptr;
};
