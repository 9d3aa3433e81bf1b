// An IPv4 address editor of four octet fields that knows which fields are filled in. A full
// stop or a space moves on to the next field, as does a third digit (a full stop typed right
// after it then only ends that octet); Backspace in an empty field goes back; a number above
// 255 becomes 255.
#pragma once

#include <QWidget>
#include <array>

#include "access/IPRange.h"

class QLineEdit;

class IPAddressEdit : public QWidget {
  Q_OBJECT

 public:
  explicit IPAddressEdit(QWidget* parent);

  void SetAddress(const AddressOctets& address);
  // The four octets; an empty field counts as 0.
  AddressOctets Address() const;
  // How many of the four fields hold a number.
  int FilledFieldCount() const;
  bool IsComplete() const { return FilledFieldCount() == 4; }
  QLineEdit* Field(int index) const { return fields_[static_cast<std::size_t>(index)]; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Edited(int index);
  void FocusField(int index);

  std::array<QLineEdit*, 4> fields_{};
  // The field the third digit of the one before moved the focus into, until the next key.
  int advancedInto_ = -1;
};
