// The progress window "Uninstalling Quillgate": the whole removal happens while it initialises.
#pragma once

#include <QDialog>

#include <span>
#include <string>
#include <string_view>

class QLabel;

// The files our installer puts into the installation folder, in the order they are removed: the
// gateway and the settings program first, the uninstaller itself last.
inline constexpr std::string_view kProgramFiles[] = {
    "QGSvc",       "QGAdmin",    "QGAccounts", "qgreg",         "qgctl",
    "libqgras.so", "libqgui.so", "README.md",  "quillgate.svg", "UninstQG",
};

// What the user needs to run the uninstaller again after a file was ignored: the uninstaller
// itself and the registry tool. They are removed last, and only by a run that removed every other
// file.
inline constexpr std::string_view kKeptUntilComplete[] = {"qgreg", "UninstQG"};

class UninstallProgressDialog : public QDialog {
  Q_OBJECT

 public:
  explicit UninstallProgressDialog(QWidget* parent = nullptr);

  // The installation folder from the profile store's Setup\Directory; "" when not found.
  std::string ReadInstallationFolder() const;

  // Runs the removal and closes the window when done.
  void Run();

  // False when a file was skipped or the folder was not found.
  bool Complete() const { return complete_; }
  // True when the user gave up the removal at a file.
  bool Aborted() const { return aborted_; }
  QString StatusLine() const;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  enum class FileResult { Removed, Ignored, Abort };

  void SetStatus(const QString& text);
  FileResult RemoveProgramFile(const std::string& path);
  void RemoveUninstallEntry();
  void DeleteProgramGroup();
  void CentreOnScreen();

  QLabel* status_ = nullptr;
  std::string folder_;
  bool complete_ = true;
  bool aborted_ = false;
  bool running_ = false;
};

// Shows a message box of the uninstaller (caption "Uninstall Quillgate").
int UninstallMessage(QWidget* parent, const QString& text, int buttons, int icon, int defaultButton = 0);

// The string of that id with %1 replaced by `argument`.
QString UninstallText(unsigned id, const QString& argument = {});
