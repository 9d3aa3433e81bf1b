// UninstQG removes what packaging/install.sh installed, as its dialog and messages tell the user.
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/registry/Registry.h"
#include "uninstall/UninstallApp.h"
#include "uninstall/UninstallProgressDialog.h"

namespace fs = std::filesystem;

namespace {

// The uninstall entry is read below HKEY_LOCAL_MACHINE, the Setup key with the installation folder
// below HKEY_CURRENT_USER.
const char* kEntryKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quillgate";
const char* kSetupKey = "SOFTWARE\\Velomar\\Quillgate\\Setup";
// These texts are compared whole with what the boxes show, and kConfirm also decides the answer in
// Yes(), so a change of wording in the program has to be made here too.
const QString kConfirm = QStringLiteral("Are you sure you wish to uninstall Quillgate and all its components?");
const QString kRemoved = QStringLiteral("Quillgate has been removed from your computer!");
const QString kNotAll =
    QStringLiteral("Some components were not uninstalled. Correct any problems and re-run the uninstall program!");
const QString kNoFolder = QStringLiteral("Could not locate the installation directory!");

// One message box as the user saw it, with the progress window's state at that moment.
struct Shown {
  QString text;
  QString status;      // the progress window's status line
  bool windowVisible;  // whether the progress window was on screen
};

// Answers the uninstaller's message boxes as they come up: `answer` picks the button for a text.
class MessageScript : public QObject {
 public:
  using Answer = std::function<QMessageBox::StandardButton(const QString&)>;
  // A message box runs its own event loop while the uninstaller waits for it. The timer fires
  // inside that loop, which is how an answer can be given from the same thread.
  MessageScript(UninstallApp& app, Answer answer) : app_(app), answer_(std::move(answer)) {
    connect(&timer_, &QTimer::timeout, this, [this] { Poll(); });
    timer_.start(10);
  }
  std::vector<Shown> shown;
  QStringList Texts() const {
    QStringList texts;
    for (const Shown& s : shown) texts << s.text;
    return texts;
  }

 private:
  // Looks at the box on top, notes it, and clicks the button the test has chosen.
  void Poll() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // Several ticks can find the same box, and only the first may answer it. handled_ is a
    // QPointer that becomes null when the box is destroyed, so a later box at the same address
    // still counts as new.
    if (!box || box == handled_ || !box->isVisible()) return;
    handled_ = box;
    QCOMPARE(box->windowTitle(), QStringLiteral("Uninstall Quillgate"));
    UninstallProgressDialog* window = app_.MainWindow();
    // Noted before the click, because the click lets the uninstaller go on and change the window.
    shown.push_back({box->text(), window->StatusLine(), window->isVisible()});
    const QMessageBox::StandardButton choice = answer_(box->text());
    // button() returns null when the box does not offer the chosen button, so this also checks
    // which buttons the program shows.
    QAbstractButton* button = box->button(choice);
    QVERIFY2(button, qPrintable("no such button for: " + box->text()));
    button->click();
  }

  // Only a reference, so the application has to outlive the script.
  UninstallApp& app_;
  Answer answer_;
  QTimer timer_;
  QPointer<QMessageBox> handled_;
};

// Lists files by path relative to the root. Folders and file contents are not compared, which lets
// RunStandIn replace QGSvc without changing the list.
std::set<std::string> FilesBelow(const fs::path& root) {
  std::set<std::string> files;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (!item.is_directory()) files.insert(fs::relative(item.path(), root).string());
  }
  return files;
}

bool KeyExists(const HKEY& root, const char* path) {
  HKEY key;
  return RegOpenKeyEx(root, path, 0, KEY_READ, &key) == ERROR_SUCCESS;
}

// Gives an empty text for a missing key, a missing value and an empty value alike. The buffer
// starts as zeros and its last byte is never offered, so the result always has an end.
std::string ReadText(const HKEY& root, const char* path, const char* name) {
  HKEY key;
  if (RegOpenKeyEx(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  char buffer[1024] = {};
  DWORD size = sizeof buffer - 1;
  if (RegQueryValueEx(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS) {
    return {};
  }
  return buffer;
}

// The answers of a user who wants everything removed: Yes to the question, OK to the messages that
// follow.
QMessageBox::StandardButton Yes(const QString& text) { return text == kConfirm ? QMessageBox::Yes : QMessageBox::Ok; }

}  // namespace

// Installs into a temporary root before every test, runs the real uninstaller with scripted
// answers, and then compares the boxes shown, the files left and the registry. Qt Test runs the
// private slots as tests, apart from the four set-up and data functions it knows by name; the
// helpers are plain private methods so that they are not taken for tests.
class UninstallTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir temp_;
  fs::path root_;    // the installation's "/"
  fs::path folder_;  // the installation folder
  // The files right after the install, against which VerifyUntouched compares.
  std::set<std::string> installed_;
  QProcess standIn_;  // a running stand-in of QGSvc

  // Lies below root_, so the registry's own files are part of each list that FilesBelow makes.
  fs::path Registry() const { return root_ / "var/lib/quillgate"; }
  fs::path MenuFile() const { return root_ / "etc/xdg/menus/applications-merged/quillgate.menu"; }
  // Lies beside the root and not in it, so a refresh does not show up in the file lists. Tests ask
  // for this file itself.
  fs::path RefreshLog() const { return fs::path(temp_.path().toStdString()) / "refresh.log"; }

  // Installs with the project's script, as an administrator would, below a fresh root.
  void Install() {
    root_ = fs::path(temp_.path().toStdString()) / "root";
    // Clears what the test before left behind, since all of them use the same root.
    fs::remove_all(root_);
    QProcess script;
    script.start(QStringLiteral(QG_SOURCE_DIR "/packaging/install.sh"),
                 {QStringLiteral("--root"), QString::fromStdString(root_.string()), QStringLiteral(QG_BUILD_DIR)});
    QVERIFY(script.waitForFinished(60000));
    QVERIFY2(script.exitCode() == 0, script.readAllStandardError().constData());
    folder_ = root_ / "opt/quillgate";
    QVERIFY(fs::exists(folder_ / "QGSvc"));
    // The variable has to be set before the reload. Hives opened earlier belong to the tree that
    // was just deleted.
    qputenv("QUILLGATE_REGISTRY", QByteArray::fromStdString(Registry().string()));
    RegReloadHives();
    installed_ = FilesBelow(root_);
  }

  // Replaces the installed gateway by a program that just waits, and runs it.
  void RunStandIn() {
    // A copy of sleep under the gateway's name makes a running program of exactly that path,
    // without a gateway's needs or side effects. It would end by itself after 60 seconds.
    fs::copy_file("/bin/sleep", folder_ / "QGSvc", fs::copy_options::overwrite_existing);
    standIn_.start(QString::fromStdString((folder_ / "QGSvc").string()), {QStringLiteral("60")});
    QVERIFY(standIn_.waitForStarted());
  }

  void StopStandIn() {
    if (standIn_.state() != QProcess::NotRunning) {
      standIn_.kill();
      standIn_.waitForFinished();
    }
  }

  // Runs the uninstaller with the script's answers; the message boxes it showed.
  std::vector<Shown> Uninstall(const MessageScript::Answer& answer) {
    // The order counts: the script refers to the application, and it must be polling before
    // InitInstance, which shows the boxes and returns only when the run is over.
    UninstallApp app;
    MessageScript script(app, answer);
    app.InitInstance();
    return script.shown;
  }

  // For runs that must change nothing: the same file names as before, and the uninstall entry
  // still there.
  void VerifyUntouched() {
    QCOMPARE(FilesBelow(root_), installed_);
    QVERIFY(KeyExists(HKEY_LOCAL_MACHINE, kEntryKey));
  }

 private slots:
  void initTestCase() {
    QVERIFY(temp_.isValid());
    // The desktop's folders are those below the temporary root; the menu refresh is a stand-in
    // that notes its call.
    const fs::path base = temp_.path().toStdString();
    const fs::path root = base / "root";
    // The system's folders are set to where the install script puts the menu group below the root,
    // so the uninstaller finds the group without touching the real desktop.
    qputenv("XDG_CONFIG_DIRS", QByteArray::fromStdString((root / "etc/xdg").string()));
    qputenv("XDG_DATA_DIRS", QByteArray::fromStdString((root / "usr/local/share").string()));
    // The user's folders are moved away too, so that menus of the person running the tests are not
    // searched.
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((base / "home/.config").string()));
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString((base / "home/.local/share").string()));
    const fs::path tools = base / "tools";
    fs::create_directories(tools);
    std::ofstream(tools / "xdg-desktop-menu") << "#!/bin/sh\necho \"$@\" >> '" << RefreshLog().string() << "'\n";
    fs::permissions(tools / "xdg-desktop-menu", fs::perms::owner_all);
    qputenv("PATH", QByteArray::fromStdString(tools.string()) + ":" + qgetenv("PATH"));
  }

  void init() {
    // The log lies outside the root that Install clears, so a refresh from the test before would
    // otherwise still be seen.
    fs::remove(RefreshLog());
    Install();
  }

  void cleanup() {
    StopStandIn();
    qunsetenv("DPKG_ADMINDIR");
  }

  void theScriptInstallsTheFilesTheRegistryAndTheMenuGroup() {
    const std::string dir = folder_.string();
    // The folder is recorded twice, in the profile and in the service's Entries. With --root both
    // values carry the temporary root in front, unlike the service's unit checked at the end.
    QCOMPARE(ReadText(HKEY_CURRENT_USER, kSetupKey, "Directory"), dir);
    QCOMPARE(
        ReadText(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\Quillgate\\Entries\\Setup", "Directory"),
        dir);
    QCOMPARE(ReadText(HKEY_LOCAL_MACHINE, kEntryKey, "DisplayName"), std::string("Quillgate"));
    QCOMPARE(ReadText(HKEY_LOCAL_MACHINE, kEntryKey, "UninstallString"), dir + "/UninstQG");
    // Only has to be present, so that the test need not follow each new version.
    QVERIFY(!ReadText(HKEY_LOCAL_MACHINE, kEntryKey, "DisplayVersion").empty());
    for (const char* file : {"opt/quillgate/QGSvc",
                             "opt/quillgate/qgreg",
                             "opt/quillgate/qgctl",
                             "opt/quillgate/QGAccounts",
                             "opt/quillgate/libqgras.so",
                             "opt/quillgate/libqgui.so",
                             "opt/quillgate/UninstQG",
                             "opt/quillgate/README.md",
                             "opt/quillgate/quillgate.svg",
                             "etc/xdg/menus/applications-merged/quillgate.menu",
                             "usr/local/share/applications/quillgate-uninstqg.desktop",
                             "usr/local/share/applications/quillgate-qgaccounts.desktop",
                             "usr/local/share/applications/quillgate-tray.desktop",
                             "etc/xdg/autostart/quillgate-tray.desktop",
                             "usr/local/share/icons/hicolor/scalable/apps/quillgate-accounts.svg",
                             "usr/local/share/desktop-directories/quillgate.directory",
                             "usr/local/share/icons/hicolor/48x48/apps/quillgate.png",
                             "usr/local/lib/systemd/system/quillgate.service",
                             "usr/share/polkit-1/rules.d/50-quillgate.rules",
                             "var/lib/quillgate/machine.key"}) {
      QVERIFY2(installed_.count(file), file);
    }
    // Benchmarks and test programs are never installed.
    for (const std::string& file : installed_) {
      QVERIFY2(file.find("bench") == std::string::npos && file.find("test") == std::string::npos, file.c_str());
    }
    // The registry folder is shared with its group: set-group-ID, and the hives group-writable.
    struct stat st {};
    QCOMPARE(stat(Registry().c_str(), &st), 0);
    // The mask 07777 keeps the special bits: 02000 is the set-group-ID bit, 0770 gives owner and
    // group full access and others none. Files made in the folder then belong to its group.
    QCOMPARE(st.st_mode & 07777, 02770u);
    QCOMPARE(stat((Registry() / "HKLM.db").c_str(), &st), 0);
    QCOMPARE(st.st_mode & 0777, 0660u);
    // The unit and the installed README name the configured folder.
    std::ifstream unit(root_ / "usr/local/lib/systemd/system/quillgate.service");
    const std::string text((std::istreambuf_iterator<char>(unit)), {});
    // The unit names the final folder without the temporary root, since the root is only where the
    // files are staged.
    QVERIFY(text.find("ExecStart=/opt/quillgate/QGSvc -s\n") != std::string::npos);
  }

  void noChangesNothing() {
    // Each box is answered with No, and the size check shows that the question was the only one.
    const auto shown = Uninstall([](const QString&) { return QMessageBox::No; });
    QCOMPARE(shown.size(), size_t(1));
    QCOMPARE(shown[0].text, kConfirm);
    VerifyUntouched();
    QVERIFY(!fs::exists(RefreshLog()));
  }

  void yesRemovesTheFilesTheFolderTheEntryAndTheGroup() {
    const auto shown = Uninstall(Yes);
    // The question and the final message, with nothing in between when no file is in the way.
    QCOMPARE(shown.size(), size_t(2));
    QCOMPARE(shown[1].text, kRemoved);
    QVERIFY(shown[1].windowVisible);
    // The status line keeps the text of its last step, so removing the program group comes last.
    QCOMPARE(shown[1].status, QStringLiteral("Removing program group"));
    QVERIFY(!fs::exists(folder_));
    QVERIFY(!KeyExists(HKEY_LOCAL_MACHINE, kEntryKey));
    // Only the program's own entry goes, not the key above it, which other programs share.
    QVERIFY(KeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"));
    // What is left is what the uninstaller leaves on purpose: the settings, the service's unit with
    // its polkit rule, and the rotation of its log.
    const std::set<std::string> left = FilesBelow(root_);
    for (const std::string& file : left) {
      QVERIFY2(file.starts_with("var/lib/quillgate/") || file == "usr/local/lib/systemd/system/quillgate.service" ||
                   file == "usr/share/polkit-1/rules.d/50-quillgate.rules" || file == "etc/logrotate.d/quillgate",
               file.c_str());
    }
    QCOMPARE(ReadText(HKEY_CURRENT_USER, kSetupKey, "Directory"), folder_.string());
    // The menu folders the install made for the group alone went with it.
    for (const char* folder : {"etc/xdg/menus", "usr/local/share/applications", "usr/local/share/icons"}) {
      QVERIFY2(!fs::exists(root_ / folder), folder);
    }
    // The menu was refreshed, as the system's menu.
    std::ifstream log(RefreshLog());
    std::string line;
    QVERIFY(std::getline(log, line));
    QCOMPARE(line, std::string("forceupdate --mode system"));
  }

  // Each row runs the test below once, after a fresh install, with a different kind of damage to
  // the recorded folder.
  void aFolderThatCannotBeFoundGivesTwoMessagesAndTouchesNothing_data() {
    QTest::addColumn<int>("damage");
    QTest::newRow("no Setup key") << 0;
    QTest::newRow("no Directory value") << 1;
    QTest::newRow("empty Directory value") << 2;
  }
  void aFolderThatCannotBeFoundGivesTwoMessagesAndTouchesNothing() {
    QFETCH(int, damage);
    HKEY profile;
    QCOMPARE(RegOpenKeyEx(HKEY_CURRENT_USER, "SOFTWARE\\Velomar\\Quillgate", 0, KEY_ALL_ACCESS, &profile),
             ERROR_SUCCESS);
    HKEY setup;
    // Both keys are opened while they still exist. The first kind of damage removes Setup through
    // its parent, the others change the value inside it.
    QCOMPARE(RegOpenKeyEx(HKEY_CURRENT_USER, kSetupKey, 0, KEY_ALL_ACCESS, &setup), ERROR_SUCCESS);
    if (damage == 0) QCOMPARE(RegDeleteTree(profile, "Setup"), ERROR_SUCCESS);
    if (damage == 1) QCOMPARE(RegDeleteValue(setup, "Directory"), ERROR_SUCCESS);
    if (damage == 2) QCOMPARE(RegSetValueEx(setup, "Directory", 0, REG_SZ, nullptr, 0), ERROR_SUCCESS);
    // The edits above go to hives that lie below root_, and may change which files exist there, so
    // the list is taken again.
    installed_ = FilesBelow(root_);

    const auto shown = Uninstall(Yes);
    // Compared before the count, with empty texts in place of boxes that did not come, so a
    // failure names the texts and nothing is read past the end.
    QCOMPARE(QStringList({shown.size() > 1 ? shown[1].text : QString(), shown.size() > 2 ? shown[2].text : QString()}),
             QStringList({kNoFolder, kNotAll}));
    QCOMPARE(shown.size(), size_t(3));
    // The folder is looked for before the progress window appears.
    QVERIFY(!shown[1].windowVisible);
    VerifyUntouched();
    QVERIFY(!fs::exists(RefreshLog()));
  }

  void aRunningGatewayIsReportedAndRetryAfterItStopsSucceeds() {
    RunStandIn();
    const std::string path = (folder_ / "QGSvc").string();
    // The first Retry comes while the program still runs and must lead to the same question again.
    // The second comes after it has stopped and lets the run finish, hence two questions in all.
    int asked = 0;
    const auto shown = Uninstall([&](const QString& text) {
      if (text.startsWith(QStringLiteral("The file "))) {
        ++asked;
        if (asked == 2) StopStandIn();  // the user stops the gateway, then retries
        return QMessageBox::Retry;
      }
      return Yes(text);
    });
    QCOMPARE(asked, 2);
    QVERIFY(shown[1].text.startsWith(QString::fromStdString("The file " + path + " cannot be removed.")));
    QVERIFY(shown[1].text.contains(QStringLiteral("systemctl stop quillgate")));
    // The box comes up while the files are being removed, so the window is visible and its status
    // names that step.
    QCOMPARE(shown[1].status, QStringLiteral("Removing client files"));
    QVERIFY(shown[1].windowVisible);
    QCOMPARE(shown.back().text, kRemoved);
    QVERIFY(!fs::exists(folder_));
    QVERIFY(!KeyExists(HKEY_LOCAL_MACHINE, kEntryKey));
  }

  // Message 106 asks the user to run the uninstaller again: after Ignore the uninstaller, the
  // registry tool, the uninstall entry and the menu group stay, and the run after the gateway has
  // stopped removes them.
  void ignoreKeepsWhatASecondRunNeedsAndTheSecondRunRemovesIt() {
    RunStandIn();
    const auto shown = Uninstall([](const QString& text) {
      return text.startsWith(QStringLiteral("The file ")) ? QMessageBox::Ignore : Yes(text);
    });
    QCOMPARE(shown.size(), size_t(3));
    QCOMPARE(shown.back().text, kNotAll);
    // QGSvc stays because it is running, the other two because the second run needs them. The rest
    // of the folder is already gone.
    QCOMPARE(FilesBelow(folder_), std::set<std::string>({"QGSvc", "qgreg", "UninstQG"}));
    QVERIFY(KeyExists(HKEY_LOCAL_MACHINE, kEntryKey));
    QCOMPARE(ReadText(HKEY_LOCAL_MACHINE, kEntryKey, "UninstallString"), (folder_ / "UninstQG").string());
    QVERIFY(fs::exists(MenuFile()));
    QVERIFY(fs::exists(root_ / "usr/local/share/applications/quillgate-uninstqg.desktop"));

    // The second run must find the program stopped, or it would ask about the file again.
    StopStandIn();
    const auto again = Uninstall(Yes);
    QCOMPARE(again.back().text, kRemoved);
    QVERIFY(!fs::exists(folder_));
    QVERIFY(!KeyExists(HKEY_LOCAL_MACHINE, kEntryKey));
    QVERIFY(!fs::exists(MenuFile()));
  }

  void abortLeavesEverythingAndShowsNoFinalMessage() {
    RunStandIn();
    const auto shown = Uninstall([](const QString& text) {
      return text.startsWith(QStringLiteral("The file ")) ? QMessageBox::Abort : Yes(text);
    });
    // The question and the file box, and then no closing message. The tree is still whole after
    // that, so the gateway's file has to be dealt with before anything is removed for good.
    QCOMPARE(shown.size(), size_t(2));
    QVERIFY(shown[1].text.startsWith(QStringLiteral("The file ")));
    VerifyUntouched();
    QVERIFY(!fs::exists(RefreshLog()));
  }

  void aFolderWithAnotherFileStaysAndTheRunStillEndsWith105() {
    // A file the install script did not put there. The uninstaller removes only what it knows and
    // the folder only when it is empty, and a folder that stays for this reason does not count as
    // a failure.
    std::ofstream(folder_ / "NoAccess.htm") << "<HTML>No</HTML>";
    const auto shown = Uninstall(Yes);
    QCOMPARE(shown.back().text, kRemoved);
    QVERIFY(fs::exists(folder_ / "NoAccess.htm"));
    QCOMPARE(FilesBelow(folder_), std::set<std::string>({"NoAccess.htm"}));
    QVERIFY(!KeyExists(HKEY_LOCAL_MACHINE, kEntryKey));
    QVERIFY(!fs::exists(MenuFile()));
  }

  void filesAlreadyMissingArePassedOverSilently() {
    fs::remove(folder_ / "qgreg");
    fs::remove(folder_ / "README.md");
    const auto shown = Uninstall(Yes);
    // A missing file brings up no box and does not change the final message.
    QCOMPARE(shown.size(), size_t(2));
    QCOMPARE(shown.back().text, kRemoved);
    QVERIFY(!fs::exists(folder_));
  }

  void filesOfADebianPackageAreLeftToThePackageManager() {
    // A package database that lists the installed gateway as the package's.
    const fs::path admin = fs::path(temp_.path().toStdString()) / "dpkg";
    // A small dpkg database: status says that the package is installed, and the list in info says
    // which files it owns. One file of the installation in that list is enough for the uninstaller
    // to stand back.
    fs::create_directories(admin / "info");
    fs::create_directories(admin / "updates");
    std::ofstream(admin / "status")
        << "Package: quillgate\nStatus: install ok installed\nMaintainer: q <q@example.org>\n"
           "Architecture: amd64\nVersion: 1.0\nDescription: gateway\n\n";
    std::ofstream(admin / "info/quillgate.list") << folder_.string() << "\n" << (folder_ / "QGSvc").string() << "\n";
    // dpkg's tools look here instead of in the system's database. cleanup removes the variable
    // again.
    qputenv("DPKG_ADMINDIR", QByteArray::fromStdString(admin.string()));

    const auto shown = Uninstall(Yes);
    // The only box is the notice about the package; not even the question comes first.
    QCOMPARE(shown.size(), size_t(1));
    QVERIFY(shown[0].text.contains(QStringLiteral("Debian package quillgate")));
    QVERIFY(shown[0].text.contains(QStringLiteral("apt remove quillgate")));
    VerifyUntouched();
  }
};

// Supplies main() with the application object that the message boxes need. The class with Q_OBJECT
// is declared in a source file and not in a header, so the code moc generates for it is included
// at the end.
QTEST_MAIN(UninstallTest)
#include "UninstallTest.moc"
