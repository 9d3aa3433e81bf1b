// The dialogs of the accounts program's actions: Give time, Set expiry, Hourly rate and the
// choice of gateway. Each only collects a value; the window sends it.
#pragma once

#include <QDialog>
#include <cstdint>

#include "accounts/GatewayChoice.h"
#include "common/Time.h"

class QDateTimeEdit;
class QIcon;
class QDialogButtonBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class QSpinBox;

// The accounts program's icon at the sizes panels and window lists ask for (16 to 256 pixels),
// for its window and each of its dialogs.
QIcon AccountsIcon();

// The hourly rate as the window and the dialogs show it: with two decimals ("2.50"), or every
// decimal a finer rate has.
QString RateShown(double rate);

// "Give time": minutes or h:mm, with the price at the hourly rate shown before it is given.
class GiveTimeDialog : public QDialog {
  Q_OBJECT

 public:
  GiveTimeDialog(const QString& machines, double rate, QWidget* parent = nullptr);
  QLineEdit* DurationEdit() const { return duration_; }
  QLabel* PriceLabel() const { return price_; }
  // 0 while the text is not a duration.
  std::int64_t Seconds() const;

 private:
  void Update();

  double rate_;
  QLineEdit* duration_;
  QLabel* price_;
  QDialogButtonBox* buttons_;
};

// "Set expiry": the local date and time until which the machines may browse.
class ExpiryDialog : public QDialog {
  Q_OBJECT

 public:
  ExpiryDialog(const QString& machines, Time initial, QWidget* parent = nullptr);
  QDateTimeEdit* Edit() const { return edit_; }
  Time Expiry() const;

 private:
  QDateTimeEdit* edit_;
};

// "Hourly rate".
class RateDialog : public QDialog {
  Q_OBJECT

 public:
  RateDialog(double rate, QWidget* parent = nullptr);
  QDoubleSpinBox* Edit() const { return edit_; }
  double Rate() const;

 private:
  QDoubleSpinBox* edit_;
};

// "Connect to": this computer's gateway or another one by host and port.
class ConnectDialog : public QDialog {
  Q_OBJECT

 public:
  ConnectDialog(const GatewayChoice& choice, QWidget* parent = nullptr);
  GatewayChoice Choice() const;
  QRadioButton* LocalButton() const { return local_; }
  QRadioButton* OtherButton() const { return other_; }
  QLineEdit* HostEdit() const { return host_; }
  QSpinBox* PortEdit() const { return port_; }

 private:
  void Update();

  QRadioButton* local_;
  QRadioButton* other_;
  QLineEdit* host_;
  QSpinBox* port_;
  QDialogButtonBox* buttons_;
};
