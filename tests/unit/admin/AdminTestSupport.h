// What the settings program's tests share: a registry of their own, the sheet, the answering of
// modal message boxes and dialogs, and reads of the two settings stores.
#pragma once

#include <gtest/gtest.h>

#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "admin/AdminStore.h"
#include "admin/QGSheet.h"
#include "tests/unit/registry/TempRegistry.h"

class QDialog;

// Answers every modal window that opens: a message box is recorded and confirmed; any other
// dialog goes to the next handler queued (a dialog with no handler is cancelled and noted).
class ModalAnswerer {
 public:
  ModalAnswerer();
  ~ModalAnswerer();

  void Then(std::function<void(QDialog*)> handler) { handlers_.push_back(std::move(handler)); }
  // The texts of the message boxes shown so far, and forgets them.
  QStringList TakeMessages();
  int UnexpectedDialogs() const { return unexpected_; }

 private:
  void Poll();

  QTimer timer_;
  std::deque<std::function<void(QDialog*)>> handlers_;
  QStringList messages_;
  QList<QPointer<QWidget>> seen_;
  int unexpected_ = 0;
};

// Ends a dialog from a handler after the handler has returned, so that a message box the
// dialog then opens is answered too.
void AcceptLater(QDialog* dialog);
void RejectLater(QDialog* dialog);

// Loads the simulated provider as the program's Remote Access library (the program keeps it)
// and says whether it loaded; its phone book is the file the test writes.
bool SimulatedRas();
void WritePhonebook(const std::filesystem::path& folder, const std::string& lines);

class AdminTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // Constructs the sheet (reading the settings) and shows it; ras: the provider counts as
  // loaded.
  QGSheet& Open(bool ras = false, bool readOnly = false);
  void SwitchTo(int tab);
  void PressOk();
  void PressCancel();

  // A value in the Entries store and in the profile store; nullopt when absent.
  static std::optional<std::uint32_t> EntryInt(const char* section, const char* name);
  static std::optional<std::uint32_t> ProfileInt(const char* section, const char* name);
  static std::optional<std::string> EntryText(const char* section, const char* name);
  static std::optional<std::string> ProfileText(const char* section, const char* name);
  // True when the profile store has that section at all (HKLM's Entries store too with entries).
  static bool ProfileSectionExists(const char* section);
  static bool EntriesSectionExists(const char* section);
  // Every key and value of both hives ("HKLM\key\name" to type and bytes), to show that
  // nothing at all was written.
  static std::map<std::string, std::string> Snapshot();

  TempRegistry registry_;
  ModalAnswerer modal_;
  std::unique_ptr<AdminStore> store_;
  std::unique_ptr<QGSheet> sheet_;
};
