/*
 * Drives the settings sheet from a test without anyone at the screen and reads back what it
 * stored. While a modal window runs its own event loop, the timer in ModalAnswerer still fires
 * there, which is how a window gets closed during a call that blocks the test. Open builds a store
 * and a sheet on it, the press and switch helpers act on that sheet, and the readers go straight
 * to the registry, so a test checks stored bytes and not the sheet's own view of them. A test that
 * uses the provider writes its phone book before it opens the sheet.
 */
#include "tests/unit/admin/AdminTestSupport.h"

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <fstream>
#include <vector>

#include "platform/ras/RasBinding.h"
#include "platform/registry/Registry.h"

ModalAnswerer::ModalAnswerer() {
  timer_.setInterval(5);
  QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
  timer_.start();
}

ModalAnswerer::~ModalAnswerer() { timer_.stop(); }

// Runs on each timer tick and deals with at most one window, the active modal one. Nested windows
// are reached on later ticks, once they have become active themselves.
void ModalAnswerer::Poll() {
  QWidget* modal = QApplication::activeModalWidget();
  if (modal == nullptr || !modal->isVisible()) return;
  // A dialog comes to the front again when the message box it opened closes: it is not new.
  seen_.removeAll(nullptr);
  // A QPointer turns null when its window is destroyed, so a new dialog at a reused address does
  // not match an old entry.
  if (seen_.contains(modal)) return;
  seen_.push_back(modal);
  if (auto* box = qobject_cast<QMessageBox*>(modal)) {
    messages_.push_back(box->text());
    // The click waits for the event loop, and with the box as context it is dropped if the box is
    // destroyed first. The box needs an Ok button.
    QTimer::singleShot(0, box, [box] { box->button(QMessageBox::Ok)->click(); });
    return;
  }
  auto* dialog = qobject_cast<QDialog*>(modal);
  if (dialog == nullptr) return;
  if (handlers_.empty()) {
    ++unexpected_;
    RejectLater(dialog);
    return;
  }
  // Taken off the queue before it runs: a handler may call Then, or open a dialog whose own Poll
  // must find the next handler and not this one.
  const auto handler = std::move(handlers_.front());
  handlers_.pop_front();
  handler(dialog);
}

QStringList ModalAnswerer::TakeMessages() {
  QStringList taken;
  taken.swap(messages_);
  return taken;
}

void AcceptLater(QDialog* dialog) {
  QTimer::singleShot(0, dialog, [dialog] { dialog->accept(); });
}
void RejectLater(QDialog* dialog) {
  QTimer::singleShot(0, dialog, [dialog] { dialog->reject(); });
}

bool SimulatedRas() {
  // The program loads its provider once; Main names the simulated one before any test runs.
  const bool loaded = LoadRasLibrary();
  EXPECT_TRUE(loaded);
  return loaded;
}

void WritePhonebook(const std::filesystem::path& folder, const std::string& lines) {
  const std::filesystem::path config = folder / "sim.conf";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // environment names it.
  std::ofstream(config) << "# " << folder.string() << "\n" << lines;
  setenv("QGRAS_SIM_CONFIG", config.c_str(), 1);
  setenv("QGRAS_SIM_LOG", (folder / "sim.log").c_str(), 1);
}

// A dialog that found no handler was cancelled without stopping the test, so it is here that it
// fails.
void AdminTest::TearDown() {
  sheet_.reset();
  EXPECT_EQ(modal_.UnexpectedDialogs(), 0);
}

QGSheet& AdminTest::Open(bool ras, bool readOnly) {
  store_ = std::make_unique<AdminStore>(readOnly);
  sheet_ = std::make_unique<QGSheet>(*store_, ras);
  sheet_->show();
  return *sheet_;
}

void AdminTest::SwitchTo(int tab) { sheet_->Tabs()->setCurrentIndex(tab); }
void AdminTest::PressOk() { sheet_->OkButton()->click(); }
void AdminTest::PressCancel() { sheet_->CancelButton()->click(); }

namespace {

const std::string kEntries = "System\\CurrentControlSet\\Services\\Quillgate\\Entries\\";
const std::string kProfile = "Software\\Velomar\\Quillgate\\";

// Asks for the size first, then reads that many bytes. A missing key and a missing value both give
// nullopt, while a value of no length gives an empty string.
std::optional<std::string> Raw(const HKEY& hive, const std::string& key, const char* name) {
  HKEY open;
  if (RegOpenKeyEx(hive, key.c_str(), 0, KEY_READ, &open) != ERROR_SUCCESS) return std::nullopt;
  DWORD size = 0;
  if (RegQueryValueEx(open, name, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::string bytes(size, '\0');
  RegQueryValueEx(open, name, nullptr, nullptr, reinterpret_cast<BYTE*>(bytes.data()), &size);
  return bytes;
}

// Puts the number together from the last byte down, as it is stored low byte first: 90 1F 00 00
// becomes 0x1F90, which is 8080. Any length but four gives nullopt.
std::optional<std::uint32_t> AsInt(const std::optional<std::string>& bytes) {
  if (!bytes || bytes->size() != 4) return std::nullopt;
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>((*bytes)[i]);
  return value;
}

// Drops one closing null, so the five bytes of "Home" with its terminator compare equal to "Home";
// text stored without one is left as it is.
std::optional<std::string> AsText(std::optional<std::string> bytes) {
  if (bytes && !bytes->empty() && bytes->back() == '\0') bytes->pop_back();
  return bytes;
}

bool KeyExists(const HKEY& hive, const std::string& key) {
  HKEY open;
  return RegOpenKeyEx(hive, key.c_str(), 0, KEY_READ, &open) == ERROR_SUCCESS;
}

}  // namespace

std::optional<std::uint32_t> AdminTest::EntryInt(const char* section, const char* name) {
  return AsInt(Raw(HKEY_LOCAL_MACHINE, kEntries + section, name));
}
std::optional<std::uint32_t> AdminTest::ProfileInt(const char* section, const char* name) {
  return AsInt(Raw(HKEY_CURRENT_USER, kProfile + section, name));
}
std::optional<std::string> AdminTest::EntryText(const char* section, const char* name) {
  return AsText(Raw(HKEY_LOCAL_MACHINE, kEntries + section, name));
}
std::optional<std::string> AdminTest::ProfileText(const char* section, const char* name) {
  return AsText(Raw(HKEY_CURRENT_USER, kProfile + section, name));
}
bool AdminTest::ProfileSectionExists(const char* section) { return KeyExists(HKEY_CURRENT_USER, kProfile + section); }
bool AdminTest::EntriesSectionExists(const char* section) { return KeyExists(HKEY_LOCAL_MACHINE, kEntries + section); }

namespace {

void Dump(const HKEY& root, const std::string& path, std::map<std::string, std::string>& out) {
  HKEY key;
  if (RegOpenKeyEx(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  // The key gets an entry of its own, so that creating an empty key also changes the snapshot.
  out[path + "\\"] = "key";
  for (DWORD i = 0;; ++i) {
    char name[512];
    // The call overwrites both sizes with the lengths it returned, so they are set anew on each
    // turn.
    DWORD nameSize = sizeof name;
    DWORD type = 0;
    BYTE data[4096];
    DWORD dataSize = sizeof data;
    if (RegEnumValue(key, i, name, &nameSize, nullptr, &type, data, &dataSize) != ERROR_SUCCESS) break;
    // The type number in front keeps equal bytes of different types apart, and the explicit length
    // keeps nulls inside the data.
    out[path + "\\" + name] = std::to_string(type) + ":" + std::string(reinterpret_cast<char*>(data), dataSize);
  }
  std::vector<std::string> children;
  for (DWORD i = 0;; ++i) {
    char name[512];
    DWORD nameSize = sizeof name;
    if (RegEnumKeyEx(key, i, name, &nameSize, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    children.emplace_back(name);
  }
  // The child names are already copied, so the key can be closed before the recursion and no
  // handles pile up with depth.
  RegCloseKey(key);
  for (const std::string& child : children) Dump(root, path.empty() ? child : path + "\\" + child, out);
}

}  // namespace

std::map<std::string, std::string> AdminTest::Snapshot() {
  std::map<std::string, std::string> hklm;
  std::map<std::string, std::string> hkcu;
  Dump(HKEY_LOCAL_MACHINE, "", hklm);
  Dump(HKEY_CURRENT_USER, "", hkcu);
  std::map<std::string, std::string> all;
  // The prefix keeps a path that exists in both hives from overwriting itself.
  for (auto& [k, v] : hklm) all["HKLM\\" + k] = v;
  for (auto& [k, v] : hkcu) all["HKCU\\" + k] = v;
  return all;
}
