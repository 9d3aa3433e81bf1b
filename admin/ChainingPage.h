// The "Redirection" page: whether requests go on through an upstream proxy, its address and
// port, and for which addresses. What the user changed is stored when the sheet closes with OK.
#pragma once

#include <cstdint>
#include <string>

#include "admin/SheetPage.h"
#include "admin/ShownSetting.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QRadioButton;

class ChainingPage : public SheetPage {
  Q_OBJECT

 public:
  ChainingPage(AdminStore& store, QWidget* parent);

  std::optional<Problem> Validate() override;
  void Store() override;

  QCheckBox* UseProxyBox() const { return useProxy_; }
  QLineEdit* AddressEdit() const { return addressEdit_; }
  QLineEdit* PortEdit() const { return portEdit_; }
  QRadioButton* ChoiceButton(int choice) const { return choices_[choice]; }
  QPlainTextEdit* ExceptionsEdit() const { return exceptionsEdit_; }
  QLabel* ExceptionsHint() const { return hint_; }

 protected:
  void Create() override;

 private:
  void UpdateControlStates();

  ShownInt shownUseProxy_;
  ShownText shownAddress_;
  ShownInt shownPort_;
  ShownInt shownChoice_;
  ShownText shownExceptions_;

  std::int32_t useProxyValue_;
  std::string address_;
  std::int32_t port_;
  std::int32_t exceptionChoice_;
  std::string exceptions_;

  QCheckBox* useProxy_ = nullptr;
  QGroupBox* serverBox_ = nullptr;
  QGroupBox* conditionBox_ = nullptr;
  QLabel* addressLabel_ = nullptr;
  QLabel* portLabel_ = nullptr;
  QLineEdit* addressEdit_ = nullptr;
  QLineEdit* portEdit_ = nullptr;
  QRadioButton* choices_[3] = {};
  QPlainTextEdit* exceptionsEdit_ = nullptr;
  QLabel* hint_ = nullptr;
};
