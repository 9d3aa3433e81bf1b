/*
 * Takes the uninstaller from its first question to its exit code. The constructor sets up strings,
 * icon and names and builds the progress dialog; InitInstance uses that dialog first to find the
 * installation folder for the package check, then to do the removal. Answering No gives 0 like a
 * complete removal, while a package's files or an incomplete removal give 1.
 */
#include "uninstall/UninstallApp.h"

#include <QApplication>
#include <QMessageBox>

#include <string>
#include <vector>

#include "common/Files.h"
#include "platform/shell/ProgramFiles.h"
#include "resources/StringIds.h"
#include "resources/icons/ProductIcon.h"
#include "resources/uninstall/UninstallStrings.h"
#include "uninstall/UninstallProgressDialog.h"

UninstallApp::UninstallApp() {
  RegisterStringTable(UninstallStringTable());
  // Every window, the message boxes before the progress window included, shows icon 128; the
  // desktop entry names the program's window class.
  UseProductIconForWindows();
  QApplication::setApplicationName(QStringLiteral("UninstQG"));
  QGuiApplication::setDesktopFileName(QStringLiteral("quillgate-uninstqg"));
  dialog_ = std::make_unique<UninstallProgressDialog>();
}

UninstallApp::~UninstallApp() = default;

bool UninstallApp::RefusePackagedInstallation() {
  const std::string folder = dialog_->ReadInstallationFolder();
  // No recorded folder means nothing to check here; Run reports that case after the confirmation.
  if (folder.empty()) return false;
  std::vector<std::string> present;
  for (const std::string_view name : kProgramFiles) {
    const std::string path = folder + "/" + std::string(name);
    // Only files really present are looked up, so an empty folder names no package.
    if (FileExists(path)) present.push_back(path);
  }
  const std::string package = PackageOwningAny(present);
  if (package.empty()) return false;
  UninstallMessage(nullptr, UninstallText(UninstallString::kInstalledAsPackage, QString::fromStdString(package)),
                   QMessageBox::Ok, QMessageBox::Information);
  return true;
}

int UninstallApp::InitInstance() {
  if (RefusePackagedInstallation()) return 1;
  // The system's message boxes default to their first button.
  const int answer = UninstallMessage(nullptr, UninstallText(UninstallString::kConfirm),
                                      QMessageBox::Yes | QMessageBox::No, QMessageBox::Question, QMessageBox::Yes);
  if (answer != QMessageBox::Yes) return 0;
  dialog_->Run();
  return dialog_->Complete() ? 0 : 1;
}
