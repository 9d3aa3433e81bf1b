/*
 * Removes the installed program from within a small status window. Run reads the folder from the
 * registry, deletes the program files, then the folder, the uninstall entry and the program group,
 * and reports the result. The flag complete_ links the steps: once a file is left behind, the
 * steps that would prevent a second run are skipped. The flag running_ keeps the window open
 * meanwhile and has to be cleared before close().
 */
#include "uninstall/UninstallProgressDialog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "common/Files.h"
#include "common/ResourceString.h"
#include "platform/registry/Registry.h"
#include "platform/shell/Dde.h"
#include "platform/shell/ProgramFiles.h"
#include "resources/StringIds.h"

namespace {

constexpr DWORD kDdeTimeoutMs = 2000;
constexpr const char* kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr const char* kProgramGroupCommand = "[DeleteGroup(Quillgate)]";

// The template's size in dialog units, as the system measures them in the dialog's font.
constexpr int kWidthUnits = 185;
constexpr int kHeightUnits = 50;

// DdeInitialize requires a callback, but this client has no events to handle, so they all get the
// same answer.
HDDEDATA IgnoreDdeEvent(UINT, UINT, HCONV, HSZ, HSZ, HDDEDATA, std::uintptr_t, std::uintptr_t) {
  return reinterpret_cast<HDDEDATA>(1);
}

}  // namespace

QString UninstallText(unsigned id, const QString& argument) {
  QString text = QString::fromStdString(LoadResourceString(id));
  // A null argument means the text has no placeholder to fill. An empty but non-null one still
  // replaces %1, with nothing.
  return argument.isNull() ? text : text.replace(QStringLiteral("%1"), argument);
}

int UninstallMessage(QWidget* parent, const QString& text, int buttons, int icon, int defaultButton) {
  QMessageBox box(static_cast<QMessageBox::Icon>(icon), QStringLiteral("Uninstall Quillgate"), text,
                  static_cast<QMessageBox::StandardButtons>(buttons), parent);
  // Zero leaves the choice of default button to Qt.
  if (defaultButton) box.setDefaultButton(static_cast<QMessageBox::StandardButton>(defaultButton));
  return box.exec();
}

UninstallProgressDialog::UninstallProgressDialog(QWidget* parent)
    // A caption with the system menu and a close button, nothing else: the window is not resized.
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint) {
  setWindowTitle(QStringLiteral("Uninstalling Quillgate"));
  setModal(true);
  status_ = new QLabel(this);  // the layout's child, owned by the dialog
  status_->setObjectName(QStringLiteral("status"));
  status_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(status_);
  const QFontMetrics metrics(font());
  // A dialog unit is a quarter of the average character width across and an eighth of the
  // character height down. With a font of 8 by 16 pixels this gives 8 * 185 / 4 = 370 by 16 * 50 /
  // 8 = 100. Multiplying first keeps the integer division from losing more than a fraction of a
  // pixel.
  setFixedSize(metrics.averageCharWidth() * kWidthUnits / 4, metrics.height() * kHeightUnits / 8);
}

QString UninstallProgressDialog::StatusLine() const { return status_->text(); }

void UninstallProgressDialog::closeEvent(QCloseEvent* event) {
  // The removal runs to its end once started; the window closes itself then.
  if (running_) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

// Returns an empty string when the key or value is missing, empty or unreadable; callers treat
// that as no known installation.
std::string UninstallProgressDialog::ReadInstallationFolder() const {
  const std::string path = "SOFTWARE\\" + LoadResourceString(UninstallString::kRegistryKeyName) + "\\Quillgate\\Setup";
  HKEY key;
  if (RegOpenKeyEx(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  std::string folder;
  DWORD size = 0;
  if (RegQueryValueEx(key, "Directory", nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS && size != 0) {
    std::vector<BYTE> buffer(size);
    if (RegQueryValueEx(key, "Directory", nullptr, nullptr, buffer.data(), &size) == ERROR_SUCCESS) {
      // Registry text may or may not end in a NUL, so the length stops at the first NUL or at
      // size, whichever comes first: the 8 bytes of "/opt/qg" with its NUL give 7 characters.
      folder.assign(reinterpret_cast<const char*>(buffer.data()),
                    strnlen(reinterpret_cast<const char*>(buffer.data()), size));
    }
  }
  RegCloseKey(key);
  return folder;
}

void UninstallProgressDialog::SetStatus(const QString& text) {
  status_->setText(text);
  // The removal runs on the one interface thread: the window is repainted at once.
  repaint();
  // Lets pending window events through but holds back clicks and keys, so the user cannot start
  // anything in the middle of a step.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void UninstallProgressDialog::CentreOnScreen() {
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
}

// Tries until the file is gone or the user decides otherwise. A file that was missing from the
// start counts as removed, which lets a second run pass over what the first one deleted.
UninstallProgressDialog::FileResult UninstallProgressDialog::RemoveProgramFile(const std::string& path) {
  for (;;) {
    if (!FileExists(path)) return FileResult::Removed;
    if (DeleteFile(path)) continue;  // gone is confirmed by the next look
    const int answer = UninstallMessage(
        this, UninstallText(UninstallString::kCannotRemoveFile, QString::fromStdString(path)),
        QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore, QMessageBox::Warning, QMessageBox::Abort);
    if (answer == QMessageBox::Retry) continue;
    if (answer == QMessageBox::Ignore) {
      // Remembered for the rest of the run: Run then keeps the files, registry entry and program
      // group needed to start again.
      complete_ = false;
      return FileResult::Ignored;
    }
    return FileResult::Abort;
  }
}

void UninstallProgressDialog::RemoveUninstallEntry() {
  HKEY key;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kUninstallKey, 0, KEY_READ | KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
    RegDeleteKey(key, "Quillgate");
    RegCloseKey(key);
  }
}

void UninstallProgressDialog::DeleteProgramGroup() {
  DWORD instance = 0;
  if (DdeInitialize(&instance, IgnoreDdeEvent, APPCMD_CLIENTONLY, 0) != DMLERR_NO_ERROR) return;
  HSZ progman = DdeCreateStringHandle(instance, "PROGMAN", CP_WINANSI);
  HCONV conversation = DdeConnect(instance, progman, progman, nullptr);
  const std::string_view command = kProgramGroupCommand;
  // The length includes the terminating NUL that CF_TEXT data ends with: 24 characters make 25
  // bytes. The view is over a literal, so that byte is there to be read.
  DdeClientTransaction(reinterpret_cast<const BYTE*>(command.data()), static_cast<DWORD>(command.size() + 1),
                       conversation, nullptr, CF_TEXT, XTYP_EXECUTE, kDdeTimeoutMs, nullptr);
  // Also ends the conversation opened above, so there is no separate disconnect.
  DdeUninitialize(instance);
}

void UninstallProgressDialog::Run() {
  running_ = true;
  folder_ = ReadInstallationFolder();
  if (folder_.empty()) {
    UninstallMessage(this, QStringLiteral("Could not locate the installation directory!"), QMessageBox::Ok,
                     QMessageBox::Critical);
    complete_ = false;
    UninstallMessage(this, UninstallText(UninstallString::kNotAllRemoved), QMessageBox::Ok, QMessageBox::Warning);
    // Must precede close(), because closeEvent ignores the request while running_ is set.
    running_ = false;
    close();
    return;
  }

  CentreOnScreen();
  show();
  SetStatus(QStringLiteral("Removing client files"));
  const auto kept = [](std::string_view name) {
    return std::find(std::begin(kKeptUntilComplete), std::end(kKeptUntilComplete), name) !=
           std::end(kKeptUntilComplete);
  };
  // Every file but the ones a second run needs; those only when nothing was left behind.
  for (const bool keepers : {false, true}) {
    for (const std::string_view name : kProgramFiles) {
      if (kept(name) != keepers || (keepers && !complete_)) continue;
      if (RemoveProgramFile(folder_ + "/" + std::string(name)) == FileResult::Abort) {
        // Leaves at once, without the closing message; files deleted so far stay deleted, and the
        // registry entry and program group are not touched.
        aborted_ = true;
        running_ = false;
        close();
        return;
      }
    }
  }
  RemoveDirectory(folder_);  // only when nothing else is left in it

  // The uninstall entry and the menu group (with "Uninstall Quillgate") stay while a file does,
  // so the uninstaller can be run again the way it was run.
  SetStatus(QStringLiteral("Removing registry entries"));
  if (complete_) RemoveUninstallEntry();

  SetStatus(QStringLiteral("Removing program group"));
  if (complete_) DeleteProgramGroup();

  // Shown while running_ is still set, so the progress window stays behind the message until it is
  // answered.
  UninstallMessage(this, UninstallText(complete_ ? UninstallString::kRemoved : UninstallString::kNotAllRemoved),
                   QMessageBox::Ok, complete_ ? QMessageBox::Information : QMessageBox::Warning);
  running_ = false;
  close();
}
