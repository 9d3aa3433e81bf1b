// The uninstaller's application "Uninstall Quillgate": asks for confirmation and runs the
// progress window, which does the removal.
#pragma once

#include <memory>

class UninstallProgressDialog;

class UninstallApp {
 public:
  UninstallApp();
  ~UninstallApp();
  UninstallApp(const UninstallApp&) = delete;
  UninstallApp& operator=(const UninstallApp&) = delete;

  // The whole run; the process's exit code.
  int InitInstance();

  UninstallProgressDialog* MainWindow() const { return dialog_.get(); }

 private:
  // When the installed files belong to a Debian package, says how to remove it and returns true:
  // the package manager, not the uninstaller, removes a package's files.
  bool RefusePackagedInstallation();

  std::unique_ptr<UninstallProgressDialog> dialog_;
};
