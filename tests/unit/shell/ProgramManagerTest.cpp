// The Program Manager stand-in removes exactly the named group of the desktop menu, reached the
// way the uninstaller reaches it: a DDE conversation with PROGMAN.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/shell/Dde.h"
#include "platform/shell/ProgramManager.h"

namespace fs = std::filesystem;

namespace {

// Makes the missing parent folders first. The stream is a temporary, so the file is written out
// and closed when the function returns, and a script made this way can be run at once.
void Write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// Puts the group one level below the Applications menu, behind a document type and a comment that
// a reader of the menu has to get past. The entries go in as raw XML, so the caller passes whole
// Filename elements.
std::string MenuFile(const std::string& group, const std::string& directory, const std::string& entries) {
  return "<!DOCTYPE Menu PUBLIC \"-//freedesktop//DTD Menu 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/menu-spec/1.0/menu.dtd\">\n"
         "<Menu><Name>Applications</Name><!-- a comment -->\n"
         "  <Menu><Name>" +
         group + "</Name><Directory>" + directory +
         "</Directory>\n"
         "    <Include>" +
         entries + "</Include></Menu>\n</Menu>\n";
}

// The Icon line is the link from an entry to its picture files: icons are looked up by that name
// in the theme's folders.
std::string Entry(const std::string& icon) {
  return "[Desktop Entry]\nType=Application\nName=x\nExec=/bin/true\nIcon=" + icon + "\n";
}

// Gives paths relative to the root, and no folders. A test that cares about an empty folder left
// behind has to ask for it separately.
std::set<std::string> FilesBelow(const fs::path& root) {
  std::set<std::string> files;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (!item.is_directory()) files.insert(fs::relative(item.path(), root).string());
  }
  return files;
}

// Carries one command through a whole conversation: start an instance, connect, send, end the
// instance. The result is true when the transaction gave back a handle.
BOOL Execute(const char* command) {
  DWORD instance = 0;
  EXPECT_EQ(DdeInitialize(
                &instance,
                [](UINT, UINT, HCONV, HSZ, HSZ, HDDEDATA, std::uintptr_t, std::uintptr_t) -> HDDEDATA {
                  // The client takes part in no callback decision here, so a fixed handle that is
                  // not null will do.
                  return reinterpret_cast<HDDEDATA>(1);
                },
                APPCMD_CLIENTONLY, 0),
            DMLERR_NO_ERROR);
  HSZ progman = DdeCreateStringHandle(instance, "PROGMAN", CP_WINANSI);
  HCONV conversation = DdeConnect(instance, progman, progman, nullptr);
  EXPECT_NE(conversation, nullptr);
  DWORD result = 0;
  // The length includes the terminating zero, as is usual for CF_TEXT data.
  const HDDEDATA done = DdeClientTransaction(reinterpret_cast<const BYTE*>(command),
                                             static_cast<DWORD>(std::char_traits<char>::length(command) + 1),
                                             conversation, nullptr, CF_TEXT, XTYP_EXECUTE, 2000, &result);
  // Ending the instance also ends the conversation, so this must come after the transaction.
  EXPECT_EQ(DdeUninitialize(instance), 1);
  // The two ways of reporting success have to agree: a handle comes back exactly when the status
  // is DDE_FACK.
  EXPECT_EQ(done != nullptr, result == DDE_FACK);
  return done != nullptr;
}

// Builds a small desktop below a temporary folder, with a user's and a system's configuration and
// two system data folders, and points the XDG variables at it. Every test starts from the same
// tree: the Quillgate group, another group, and files that look close to either.
class ProgramManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be an array that can be
    // changed and not a string literal.
    char pattern[] = "/tmp/qg-shell-XXXXXX";
    root_ = mkdtemp(pattern);
    setenv("XDG_CONFIG_HOME", (root_ / "home/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "home/data").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root_ / "etc/xdg").c_str(), 1);
    const std::string dataDirs = (root_ / "share1").string() + ":" + (root_ / "share2").string();
    setenv("XDG_DATA_DIRS", dataDirs.c_str(), 1);
    // The menu refresh: a stand-in that notes how it was called.
    Write(root_ / "tools/xdg-desktop-menu", "#!/bin/sh\necho \"$@\" >> " + (root_ / "refresh.log").string() + "\n");
    fs::permissions(root_ / "tools/xdg-desktop-menu", fs::perms::owner_all);
    path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", ((root_ / "tools").string() + ":" + path_).c_str(), 1);

    // Quillgate's group, system-wide, with its entries spread over two data folders.
    Write(root_ / "etc/xdg/menus/applications-merged/quillgate.menu",
          MenuFile("Quillgate", "quillgate.directory",
                   "<Filename>quillgate-a.desktop</Filename><Filename>quillgate-b.desktop</Filename>"
                   "<Filename>../../escape.desktop</Filename>"));
    // The two entries lie in different data folders, so a removal that stops at the first folder
    // leaves quillgate-b behind.
    Write(root_ / "share1/applications/quillgate-a.desktop", Entry("quillgate"));
    Write(root_ / "share2/applications/quillgate-b.desktop", Entry("quillgate"));
    Write(root_ / "share1/desktop-directories/quillgate.directory",
          "[Desktop Entry]\nType=Directory\nName=Q\nIcon=quillgate\n");
    // The icon is there in two sizes with different file types, and both belong to the group
    // through the name in its entries.
    Write(root_ / "share1/icons/hicolor/48x48/apps/quillgate.png", "png");
    Write(root_ / "share1/icons/hicolor/scalable/apps/quillgate.svg", "svg");
    // An entry of the group that also starts with every session, and one of another program.
    Write(root_ / "etc/xdg/autostart/quillgate-b.desktop", Entry("quillgate"));
    Write(root_ / "etc/xdg/autostart/other.desktop", Entry("other"));
    // Another group and things that are not the group's.
    Write(root_ / "etc/xdg/menus/applications-merged/other.menu",
          MenuFile("Quillgate Tools", "other.directory", "<Filename>other.desktop</Filename>"));
    // Its group is called "Quillgate Tools", so comparing only the start of the name would remove
    // it along with Quillgate.
    Write(root_ / "share1/applications/other.desktop", Entry("other"));
    Write(root_ / "share1/desktop-directories/other.directory", "[Desktop Entry]\nType=Directory\nName=O\n");
    Write(root_ / "share1/icons/hicolor/48x48/apps/other.png", "png");
    Write(root_ / "share1/escape.desktop", Entry("x"));
    // Shares the prefix of the group's entries but is not listed in the group's menu, so it has to
    // stay.
    Write(root_ / "share1/applications/quillgate-c.desktop", Entry("quillgate-c"));
    // Empty folders of the theme that the group has nothing in (a package's own).
    fs::create_directories(root_ / "share1/icons/hicolor/512x512/apps");
    fs::create_directories(root_ / "share2/icons/hicolor/symbolic/apps");
  }
  // PATH goes back first, so that it no longer names a folder that is about to vanish.
  void TearDown() override {
    setenv("PATH", path_.c_str(), 1);
    fs::remove_all(root_);
  }
  // Gives an empty text when no refresh has run, because the log file does not exist then.
  std::string RefreshLog() {
    std::ifstream in(root_ / "refresh.log");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  fs::path root_;
  std::string path_;
};

TEST_F(ProgramManagerTest, DeleteGroupRemovesExactlyThatGroupAndRefreshesTheMenu) {
  EXPECT_TRUE(Execute("[DeleteGroup(Quillgate)]"));
  const std::set<std::string> left = FilesBelow(root_);
  const std::set<std::string> expected = {
      "tools/xdg-desktop-menu",
      "refresh.log",
      "etc/xdg/menus/applications-merged/other.menu",
      "share1/applications/other.desktop",
      "share1/desktop-directories/other.directory",
      "share1/icons/hicolor/48x48/apps/other.png",
      "share1/escape.desktop",
      "share1/applications/quillgate-c.desktop",
      "etc/xdg/autostart/other.desktop",
  };
  EXPECT_EQ(left, expected);
  EXPECT_EQ(RefreshLog(), "forceupdate --mode system\n");
  // Folders the group alone filled go with it; the others stay.
  EXPECT_FALSE(fs::exists(root_ / "share2/applications"));
  // scalable/apps held nothing but the group's own svg, while 48x48/apps still holds other.png.
  EXPECT_FALSE(fs::exists(root_ / "share1/icons/hicolor/scalable"));
  EXPECT_TRUE(fs::exists(root_ / "share1/icons/hicolor/48x48/apps"));
  EXPECT_TRUE(fs::exists(root_ / "share2"));
  EXPECT_TRUE(fs::exists(root_ / "share1/icons/hicolor/512x512/apps"));
  EXPECT_TRUE(fs::exists(root_ / "share2/icons/hicolor/symbolic/apps"));
}

// Only the menu file moves to the user's configuration; the entries stay in the system's data
// folders and are still found from there. The place of the menu file decides the mode of the
// refresh.
TEST_F(ProgramManagerTest, AUsersGroupIsFoundAndRefreshedAsTheUsers) {
  fs::create_directories(root_ / "home/config/menus/applications-merged");
  fs::rename(root_ / "etc/xdg/menus/applications-merged/quillgate.menu",
             root_ / "home/config/menus/applications-merged/quillgate.menu");
  EXPECT_TRUE(Execute("[DeleteGroup(quillgate)]"));  // group names fold case
  // The folders emptied by the removal go, up to but not including the configuration folder
  // itself.
  EXPECT_FALSE(fs::exists(root_ / "home/config/menus"));
  EXPECT_TRUE(fs::exists(root_ / "home/config"));
  EXPECT_FALSE(fs::exists(root_ / "share1/applications/quillgate-a.desktop"));
  EXPECT_EQ(RefreshLog(), "forceupdate --mode user\n");
}

// Calls the command reader directly, without a conversation. The cases are a group that does not
// exist, a command other than DeleteGroup, an empty name, missing brackets and an unfinished
// command.
TEST_F(ProgramManagerTest, CommandsThatCannotBeCarriedOutChangeNothing) {
  const std::set<std::string> before = FilesBelow(root_);
  for (const char* command : {"[DeleteGroup(Nowhere)]", "[CreateGroup(Quillgate)]", "[DeleteGroup()]",
                              "DeleteGroup(Quillgate)", "[DeleteGroup(Quillgate"}) {
    EXPECT_FALSE(ExecuteProgramManagerCommands(command)) << command;
  }
  // The refresh log would lie below the same root, so equal lists also mean that no refresh was
  // started.
  EXPECT_EQ(FilesBelow(root_), before);
}

// Both the service and the topic must name the Program Manager. The name is given in lower case
// here and still connects.
TEST(Dde, OnlyTheProgramManagerAnswers) {
  DWORD instance = 0;
  ASSERT_EQ(
      DdeInitialize(
          &instance,
          [](UINT, UINT, HCONV, HSZ, HSZ, HDDEDATA, std::uintptr_t, std::uintptr_t) -> HDDEDATA { return nullptr; },
          APPCMD_CLIENTONLY, 0),
      DMLERR_NO_ERROR);
  HSZ other = DdeCreateStringHandle(instance, "WINWORD", CP_WINANSI);
  HSZ progman = DdeCreateStringHandle(instance, "progman", CP_WINANSI);
  EXPECT_EQ(DdeConnect(instance, other, other, nullptr), nullptr);
  // The right service with a wrong topic is refused as well.
  EXPECT_EQ(DdeConnect(instance, progman, other, nullptr), nullptr);
  HCONV conversation = DdeConnect(instance, progman, progman, nullptr);
  EXPECT_NE(conversation, nullptr);
  EXPECT_EQ(DdeUninitialize(instance), 1);
  // After the instance has ended its conversation is gone with it.
  const char command[] = "[DeleteGroup(Quillgate)]";
  // The old handle is used on purpose, and the call has to fail by returning null. The array's
  // size already includes the terminating zero.
  EXPECT_EQ(DdeClientTransaction(reinterpret_cast<const BYTE*>(command), sizeof command, conversation, nullptr, CF_TEXT,
                                 XTYP_EXECUTE, 2000, nullptr),
            nullptr);
}

}  // namespace
