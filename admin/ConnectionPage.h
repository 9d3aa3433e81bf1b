// The "Connection" page: the Internet over the LAN or over a dial-up phone-book entry, with the
// account, the idle time before hang-up and whether the link is always forced down. What the
// user changed is stored on OK.
#pragma once

#include <cstdint>
#include <string>

#include "admin/SheetPage.h"
#include "admin/ShownSetting.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class UpDownControl;

class ConnectionPage : public SheetPage {
  Q_OBJECT

 public:
  // rasLoaded: the program loaded the Remote Access provider at start.
  ConnectionPage(AdminStore& store, bool rasLoaded, QWidget* parent);

  std::optional<Problem> Validate() override;
  void Store() override;

  QRadioButton* LanButton() const { return lan_; }
  QRadioButton* DialUpButton() const { return dialUp_; }
  QComboBox* EntryBox() const { return entries_; }
  QPushButton* NewButton() const { return new_; }
  QPushButton* PropertiesButton() const { return properties_; }
  QLineEdit* LoginNameEdit() const { return loginName_; }
  QLineEdit* PasswordEdit() const { return password_; }
  QLineEdit* SecondsEdit() const { return seconds_; }
  UpDownControl* SecondsSpin() const { return spin_; }
  QCheckBox* ForceBox() const { return force_; }

 protected:
  void Create() override;

 private:
  bool DialUpPossible() const;
  void UpdateControlStates();
  void RefreshPhonebookList();
  // The text of the combo box's selected item, or empty text when nothing is selected.
  std::string SelectedEntry() const;
  void NewConnection();
  void EditProperties();

  bool ras_;
  // As read; what the user may change is in the fields below.
  ShownInt shownType_;
  ShownInt shownSeconds_;
  ShownText shownEntry_;
  ShownText shownLogin_;
  ShownText shownPassword_;  // the stored form
  ShownInt shownForce_;
  std::string shownPasswordText_;  // the clear text shown

  std::int32_t connectionType_;
  std::int32_t disconnectSeconds_;
  std::string loginNameText_;
  std::string passwordText_;
  std::int32_t forceDisconnect_;

  QRadioButton* lan_ = nullptr;
  QRadioButton* dialUp_ = nullptr;
  QGroupBox* group_ = nullptr;
  QLabel* entryLabel_ = nullptr;
  QComboBox* entries_ = nullptr;
  QPushButton* new_ = nullptr;
  QPushButton* properties_ = nullptr;
  QLabel* loginLabel_ = nullptr;
  QLabel* passwordLabel_ = nullptr;
  QLineEdit* loginName_ = nullptr;
  QLineEdit* password_ = nullptr;
  QLabel* afterLabel_ = nullptr;
  QLineEdit* seconds_ = nullptr;
  UpDownControl* spin_ = nullptr;
  QLabel* secondsLabel_ = nullptr;
  QCheckBox* force_ = nullptr;
};
