// A registry that cannot be written: found at start, and a write that fails while the sheet is
// up is said once.
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <filesystem>
#include <fstream>

#include "admin/CQGAdminApp.h"
#include "admin/ChainingPage.h"
#include "admin/ConnectionPage.h"
#include "admin/DialogInteger.h"
#include "platform/registry/RegistryAccess.h"
#include "settings/Settings.h"
#include "tests/unit/admin/AdminTestSupport.h"

namespace {

using ReadOnlyTest = AdminTest;

// Points the registry at a folder below a plain file: no one, root included, can make it.
class BlockedRegistry {
 public:
  explicit BlockedRegistry(const std::string& scratch) : file_(scratch + "/plain-file") {
    std::ofstream(file_) << "not a folder";
    setenv("QUILLGATE_REGISTRY", (file_ + "/registry").c_str(), 1);
    RegReloadHives();
  }
  ~BlockedRegistry() = default;
  const std::string folder() const { return file_ + "/registry"; }

 private:
  std::string file_;
};

TEST_F(ReadOnlyTest, WritableRegistryIsFoundWritable) {
  EXPECT_TRUE(CanWriteRegistry());
  EXPECT_EQ(RegistryFolder(), registry_.Folder());
  // A folder that does not exist yet but can be made counts as writable.
  setenv("QUILLGATE_REGISTRY", (registry_.Folder() + "/new/deeper").c_str(), 1);
  RegReloadHives();
  EXPECT_TRUE(CanWriteRegistry());
}

TEST_F(ReadOnlyTest, FolderThatCannotBeMadeIsNotWritable) {
  const BlockedRegistry blocked(registry_.Folder());
  EXPECT_FALSE(CanWriteRegistry());
  EXPECT_EQ(RegistryFolder(), blocked.folder());
}

// The program's start: a registry that cannot be written is said once, naming the folder and
// what to do, before the sheet opens; a writable one is not mentioned.
TEST_F(ReadOnlyTest, StartSaysOnceWhenTheRegistryIsReadOnly) {
  for (const bool blocked : {false, true}) {
    std::optional<BlockedRegistry> block;
    if (blocked) block.emplace(registry_.Folder());
    bool sheetShown = false;
    modal_.Then([&](QDialog* dialog) {
      sheetShown = qobject_cast<QGSheet*>(dialog) != nullptr;
      // Pressing OK in a read-only sheet stores nothing and says nothing more.
      QTimer::singleShot(0, dialog, [dialog] { qobject_cast<QGSheet*>(dialog)->OkButton()->click(); });
    });
    CQGAdminApp app;
    EXPECT_EQ(app.Run(), 0);
    EXPECT_TRUE(sheetShown);
    const QStringList messages = modal_.TakeMessages();
    if (!blocked) {
      EXPECT_TRUE(messages.isEmpty()) << messages.join("|").toStdString();
      EXPECT_TRUE(ProfileInt("Connection", "ConnectionType").has_value());
      continue;
    }
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages.front().contains(QString::fromStdString(block->folder())));
    EXPECT_TRUE(messages.front().contains("join the group quillgate"));
    EXPECT_TRUE(messages.front().contains("root"));
  }
}

// Settings that cannot be read are never shown as defaults: the program says so, naming the
// folder and the group to join, and opens no sheet. (A hive that is not a file stands for one
// this user may not read: root reads every file.)
TEST_F(ReadOnlyTest, UnreadableRegistryOpensNoSheet) {
  EXPECT_TRUE(CanReadRegistry());
  WriteProfileInt("Connection", "wwwClientPort", 3128);
  const std::string hive = registry_.Folder() + "/HKLM.db";
  std::filesystem::remove(hive);
  std::filesystem::create_directory(hive);
  RegReloadHives();
  EXPECT_FALSE(CanReadRegistry());
  bool sheetShown = false;
  modal_.Then([&](QDialog* dialog) {
    sheetShown = true;
    RejectLater(dialog);
  });
  CQGAdminApp app;
  EXPECT_EQ(app.Run(), 1);
  EXPECT_FALSE(sheetShown);
  const QStringList messages = modal_.TakeMessages();
  ASSERT_EQ(messages.size(), 1);
  EXPECT_TRUE(messages.front().contains(QString::fromStdString(registry_.Folder())));
  EXPECT_TRUE(messages.front().contains("you may not read them"));
  EXPECT_TRUE(messages.front().contains("join the group quillgate"));
  // A registry folder that does not exist yet holds nothing to read: the defaults are the settings.
  setenv("QUILLGATE_REGISTRY", (registry_.Folder() + "/not-yet").c_str(), 1);
  RegReloadHives();
  EXPECT_TRUE(CanReadRegistry());
}

TEST_F(ReadOnlyTest, ReadOnlySheetShowsSettingsAndWritesNothing) {
  WriteProfileInt("Host", "DisconnectSeconds", 77);
  QGSheet& sheet = Open(false, /*readOnly=*/true);
  EXPECT_EQ(sheet.Connection()->SecondsEdit()->text(), "77");
  sheet.Connection()->SecondsEdit()->setText("99");
  SwitchTo(1);
  PressOk();
  EXPECT_FALSE(sheet.isVisible());
  EXPECT_TRUE(modal_.TakeMessages().isEmpty());
  EXPECT_EQ(ProfileInt("Host", "DisconnectSeconds"), 77u);
  EXPECT_FALSE(EntriesSectionExists("Host"));
}

TEST_F(ReadOnlyTest, FailedWritesAreSaidOnce) {
  QGSheet& sheet = Open();
  const BlockedRegistry blocked(registry_.Folder());
  sheet.Connection()->SecondsEdit()->setText("300");
  sheet.Connection()->LoginNameEdit()->setText("office");
  SwitchTo(3);
  sheet.Redirection()->UseProxyBox()->click();
  PressOk();
  // Several writes failed; the message comes once, and the sheet closes.
  const QStringList first = modal_.TakeMessages();
  ASSERT_EQ(first.size(), 1);
  EXPECT_TRUE(first.front().contains(QString::fromStdString(blocked.folder()))) << first.front().toStdString();
  EXPECT_TRUE(first.front().contains("quillgate"));
  EXPECT_FALSE(sheet.isVisible());
}

TEST(DialogInteger, ReadsWholeNumbersOnly) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> value;
  };
  for (const Case& c : {Case{"42", 42}, Case{" -7 ", -7}, Case{"+5", 5}, Case{"080", 80}, Case{"", std::nullopt},
                        Case{"12a", std::nullopt}, Case{"1 2", std::nullopt}, Case{"+-1", std::nullopt},
                        Case{"2147483648", std::nullopt}, Case{"-2147483648", INT32_MIN}}) {
    EXPECT_EQ(ParseDialogInteger(c.text), c.value) << c.text;
  }
}

}  // namespace
