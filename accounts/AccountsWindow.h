// The window "Quillgate Accounts": the machines the gateway knows with their time, refreshed every
// few seconds, and the actions on the selected ones. Every reply is shown; a failure is shown as
// such and nothing is taken as done.
#pragma once

#include <QMainWindow>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "accounts/GatewayChoice.h"
#include "common/AccountRecord.h"
#include "common/Time.h"
#include "console/AdminClient.h"

class QAction;
class QLabel;
class QPushButton;
class QTableWidget;
class QTimer;

class AccountsWindow : public QMainWindow {
  Q_OBJECT

 public:
  static constexpr int kRefreshMs = 3000;
  enum Column { kAddress, kState, kTimeLeft, kExpiry, kActivated, kColumns };

  explicit AccountsWindow(GatewayChoice gateway, QWidget* parent = nullptr);
  ~AccountsWindow() override;

  // The actions on the selected machines, with what their dialogs give.
  void GiveSelected(std::int64_t seconds);
  void EndSelected();
  void SetExpirySelected(Time expiry);
  void SetRate(double rate);
  void ConnectTo(const GatewayChoice& gateway);
  // Asks the gateway for the list now, in the background (one request at a time).
  void Refresh();

  // What the tests look at.
  QTableWidget* Table() const { return table_; }
  QLabel* Message() const { return message_; }
  bool MessageIsError() const { return messageIsError_; }
  QLabel* RateLabel() const { return rateLabel_; }
  QPushButton* GiveButton() const { return give_; }
  QPushButton* EndButton() const { return end_; }
  QPushButton* ExpiryButton() const { return expiry_; }
  QPushButton* RateButton() const { return rate_; }
  double CurrentRate() const { return rateValue_; }
  // Selects the rows of these addresses only.
  void SelectAddresses(const QStringList& addresses);
  QStringList SelectedAddresses() const;

 private:
  struct Snapshot {
    AdminResult result;
    std::vector<AccountRecord> accounts;
    StatusFields status;
  };
  void OpenGiveTime();
  void OpenSetExpiry();
  void OpenHourlyRate();
  void OpenConnect();
  // Runs one request per selected machine, stopping at the first failure, and shows the outcome.
  void ForEachSelected(const QString& done, const std::function<AdminResult(AdminClient&, const std::string&)>& act);
  void Apply(const Snapshot& snapshot);
  void ShowMessage(const QString& text, bool error);
  void UpdateButtons();
  void UpdateTitleLine();
  AdminClient Client() const;

  GatewayChoice gateway_;
  QTableWidget* table_;
  QLabel* where_;
  QLabel* rateLabel_;
  QLabel* message_;
  QPushButton* give_;
  QPushButton* end_;
  QPushButton* expiry_;
  QPushButton* rate_;
  QTimer* timer_;
  double rateValue_ = 0;
  bool rateKnown_ = false;
  bool messageIsError_ = false;
  bool messageFromRefresh_ = false;  // the message tells of a failed refresh
  std::atomic<bool> refreshing_{false};
  std::thread refresher_;
};
