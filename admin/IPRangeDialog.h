// The "IP Range" dialog: one range's from and to addresses and its time window. The range is
// changed only when the dialog ends with OK and its addresses are valid.
#pragma once

#include <QDialog>
#include <QString>

#include "access/IPRange.h"

class IPAddressEdit;
class QLabel;
class QLineEdit;
class QRadioButton;

class IPRangeDialog : public QDialog {
  Q_OBJECT

 public:
  IPRangeDialog(IPRange& range, QWidget* parent);

  IPAddressEdit* FromEdit() const { return from_; }
  IPAddressEdit* ToEdit() const { return to_; }
  QRadioButton* AlwaysButton() const { return always_; }
  QRadioButton* BetweenButton() const { return between_; }
  QLineEdit* StartEdit() const { return startEdit_; }
  QLineEdit* StopEdit() const { return stopEdit_; }

  void accept() override;

 private:
  void EnableTimes(bool enable);

  IPRange& range_;
  int timeChoice_;
  QString startText_;
  QString stopText_;
  IPAddressEdit* from_ = nullptr;
  IPAddressEdit* to_ = nullptr;
  QRadioButton* always_ = nullptr;
  QRadioButton* between_ = nullptr;
  QLabel* startLabel_ = nullptr;
  QLabel* stopLabel_ = nullptr;
  QLineEdit* startEdit_ = nullptr;
  QLineEdit* stopEdit_ = nullptr;
};
