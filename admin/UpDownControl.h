// An up-down control beside its buddy edit: its arrows, and the Up and Down keys in the edit,
// step the whole number in the edit by one within the control's range. What is typed into the
// edit is not limited by that range.
#pragma once

#include <QWidget>

class QLineEdit;
class QToolButton;

class UpDownControl : public QWidget {
  Q_OBJECT

 public:
  UpDownControl(QLineEdit* buddy, QWidget* parent);

  void SetRange(int lower, int upper);
  int Lower() const { return lower_; }
  int Upper() const { return upper_; }
  // One step up (+1) or down (-1) from the number in the buddy.
  void Step(int direction);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QLineEdit* buddy_;
  QToolButton* up_;
  QToolButton* down_;
  int lower_ = 0;
  int upper_ = 100;
  int position_ = 0;
};
