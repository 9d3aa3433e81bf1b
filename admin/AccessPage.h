// The "Access" page: every computer may use the gateway, or only those in a list of IP ranges,
// each open always or between two times of day. Stored in the profile store only, on OK and
// only when the user changed the choice or the list.
#pragma once

#include <string>

#include "access/AccessList.h"
#include "admin/SheetPage.h"

class QListWidget;
class QListWidgetItem;
class QPushButton;
class QRadioButton;

class AccessPage : public SheetPage {
  Q_OBJECT

 public:
  AccessPage(AdminStore& store, QWidget* parent);

  std::optional<Problem> Validate() override;
  void Store() override;

  // The ranges in storage order.
  const AccessList& Ranges() const { return ranges_; }
  int AccessChoice() const { return accessChoice_; }

  QRadioButton* AllButton() const { return all_; }
  QRadioButton* SpecifiedButton() const { return specified_; }
  QListWidget* List() const { return list_; }
  QPushButton* AddButton() const { return add_; }
  QPushButton* RemoveButton() const { return remove_; }
  QPushButton* PropertiesButton() const { return properties_; }
  // The range record an item of the list carries.
  static IPRange* RangeOf(const QListWidgetItem* item);

 protected:
  void Create() override;

 private:
  void UpdateControlStates(bool allowAll);
  QListWidgetItem* AddItem(IPRange* range);
  void Add();
  void Remove();
  void Properties();

  AccessList ranges_;
  int accessChoice_ = 0;
  // As read: the choice and the ranges' stored form.
  int shownChoice_ = 0;
  std::string shownRanges_;
  QRadioButton* all_ = nullptr;
  QRadioButton* specified_ = nullptr;
  QListWidget* list_ = nullptr;
  QPushButton* add_ = nullptr;
  QPushButton* remove_ = nullptr;
  QPushButton* properties_ = nullptr;
};
