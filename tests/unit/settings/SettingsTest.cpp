/*
 * Runs the settings functions against a temporary registry, from typed reads with a default up to
 * transactions, kept reads and failed reads. The ReadSetting functions go to the store last chosen
 * with SelectSettingsStore, the Entry and Profile functions go straight to one store, and the
 * WriteSetting functions write both. The chosen store and the profile key outlive a single call,
 * so tests that change them have to put them back. Tests that need a second process run qgreg from
 * the folder in QG_BIN.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/registry/Registry.h"
#include "settings/Settings.h"
#include "tests/unit/registry/TempRegistry.h"

namespace {

// The length is given because the text starts with zero bytes: without it the string would end at
// the first one and be empty. As a double, 5.0 is 0x4014000000000000, so its last two bytes in
// memory are 14 and 40.
const std::string kFiveBytes("\0\0\0\0\0\0\x14\x40", 8);  // 5.0, little-endian

// Each test gets a new fixture object and with it a registry of its own, while the chosen store
// would carry over from test to test.
class SettingsTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, so a test that ends early in Entries mode does not hand that
  // mode to the next one.
  void TearDown() override { SelectSettingsStore(SettingsStore::Profile); }
  TempRegistry registry_;
};

TEST_F(SettingsTest, NoSettingsAtAllGiveTheDefaults) {
  // The same expectations hold for both stores. GetProfileInt and GetProfileBinary do not follow
  // the choice and are asked in both rounds all the same.
  for (const bool service : {true, false}) {
    SelectSettingsStore(service ? SettingsStore::Entries : SettingsStore::Profile);
    EXPECT_EQ(ReadSettingInt("Connection", "wwwClientPort", 8080), 8080);
    EXPECT_EQ(ReadSettingInt("Administration", "serverPort", 4), 4);
    EXPECT_EQ(ReadSettingString("Connection", "ProxyAddress", ""), "");
    EXPECT_EQ(ReadSettingString("Setup", "Directory", "C:\\Program Files\\Quillgate"), "C:\\Program Files\\Quillgate");
    EXPECT_EQ(GetProfileInt("Access", "allowAll", 1), 1);
    std::string bytes = "old";
    EXPECT_FALSE(GetProfileBinary("Access", "ranges", bytes));
  }
  // Has to stand before the ReadRate below, whose last argument asks for the default to be stored.
  EXPECT_TRUE(std::filesystem::is_empty(registry_.Folder())) << "reading creates nothing";

  // The first rate read writes the default in place.
  EXPECT_EQ(ReadRate("Machines", "hourlyRate", 5.0, true), 5.0);
  std::string bytes;
  ASSERT_TRUE(GetProfileBinary("Machines", "hourlyRate", bytes));
  EXPECT_EQ(bytes, kFiveBytes);
}

// An integer read offers room for four bytes and does not look at the stored type. "8080" with its
// terminator needs five, so the default comes back and the text is never parsed. "7" with its
// terminator fits in two, the upper bytes stay zero, and the result is 0x37, the character code of
// '7'.
TEST_F(SettingsTest, NumbersAreFourByteQueriesWhateverTheType) {
  ASSERT_TRUE(WriteEntryString("Connection", "wwwClientPort", "8080"));  // five bytes
  ASSERT_TRUE(WriteEntryInt("Connection", "useProxy", -2));
  ASSERT_TRUE(WriteEntryString("Connection", "short", "7"));  // "7\0": two bytes
  // The values were written straight to the Entries store, so the ReadSetting calls find them only
  // after this choice.
  SelectSettingsStore(SettingsStore::Entries);
  EXPECT_EQ(ReadSettingInt("Connection", "wwwClientPort", 1234), 1234);
  EXPECT_EQ(ReadSettingInt("Connection", "useProxy", 0), -2);
  EXPECT_EQ(ReadSettingInt("Connection", "short", 0), '7');
  // The other way round: -2 is stored as 0xFFFFFFFE, lowest byte first, and a text read hands out
  // those four bytes as they are.
  EXPECT_EQ(ReadSettingString("Connection", "useProxy", "d"), "\xfe\xff\xff\xff");
}

// The default stands in for a missing value only. A default that is not empty is used here so that
// the two cases give different results.
TEST_F(SettingsTest, AnExistingEmptyTextIsNotTheDefault) {
  ASSERT_TRUE(WriteEntryString("Setup", "Directory", ""));
  ASSERT_TRUE(WriteProfileString("Setup", "Directory", ""));
  EXPECT_EQ(ReadEntryString("Setup", "Directory", "C:\\Program Files\\Quillgate"), "");
  EXPECT_EQ(GetProfileString("Setup", "Directory", "C:\\Program Files\\Quillgate"), "");
  HKEY key;
  // The raw registry call is needed for a value without even a terminator. The path is also where
  // the Entries store keeps its "Setup" section.
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\Quillgate\\Entries\\Setup", 0,
                           nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueEx(key, "zero", 0, REG_SZ, nullptr, 0), ERROR_SUCCESS);  // no bytes at all
  EXPECT_EQ(ReadEntryString("Setup", "zero", "d"), "");
}

TEST_F(SettingsTest, ServiceModeChoosesTheEntriesStore) {
  ASSERT_TRUE(WriteProfileInt("Host", "disconnectSeconds", 120));
  ASSERT_TRUE(WriteProfileString("Host", "dialUpService", "ISP"));
  ASSERT_TRUE(WriteEntryInt("Connection", "connectionType", 1));

  SelectSettingsStore(SettingsStore::Entries);
  EXPECT_EQ(ReadSettingInt("Host", "disconnectSeconds", 60), 60) << "the profile store is not seen";
  EXPECT_EQ(ReadSettingString("Host", "dialUpService", ""), "");
  EXPECT_EQ(ReadSettingInt("Connection", "connectionType", 0), 1);
  EXPECT_EQ(GetProfileInt("Host", "disconnectSeconds", 60), 120) << "except through the profile functions";

  SelectSettingsStore(SettingsStore::Profile);
  EXPECT_EQ(ReadSettingInt("Host", "disconnectSeconds", 60), 120);
  EXPECT_EQ(ReadSettingString("Host", "dialUpService", ""), "ISP");
  // The 1 was written to the Entries store alone, so the profile store answers with the default.
  EXPECT_EQ(ReadSettingInt("Connection", "connectionType", 0), 0);
}

// A rate is a block of exactly eight bytes. The lengths 0, 4 and 9 cover an empty, a short and a
// long one, and each reads as the default. With the last argument true the default also replaces
// the bad block.
TEST_F(SettingsTest, RateBlocksOfAnotherLengthReadAsTheDefault) {
  for (const std::string& block : {std::string(), std::string(4, '\1'), std::string(9, '\1')}) {
    ASSERT_TRUE(WriteProfileBinary("Machines", "hourlyRate", block));
    EXPECT_EQ(ReadRate("Machines", "hourlyRate", 5.0, false), 5.0);
    std::string bytes;
    ASSERT_TRUE(GetProfileBinary("Machines", "hourlyRate", bytes));
    EXPECT_EQ(bytes, block) << "no write-back without the flag";
    EXPECT_EQ(ReadRate("Machines", "hourlyRate", 5.0, true), 5.0);
    ASSERT_TRUE(GetProfileBinary("Machines", "hourlyRate", bytes));
    EXPECT_EQ(bytes, kFiveBytes);
  }
  // A block of the right length is kept even with the write-back flag set: the result is 7.25 and
  // not the default 5.0. As a double, 7.25 is 0x401D000000000000.
  WriteRate("Machines", "hourlyRate", 7.25);
  EXPECT_EQ(ReadRate("Machines", "hourlyRate", 5.0, true), 7.25);
  std::string bytes;
  ASSERT_TRUE(GetProfileBinary("Machines", "hourlyRate", bytes));
  EXPECT_EQ(bytes, std::string("\0\0\0\0\0\0\x1d\x40", 8));
}

// The Entries store is written first and the profile store only after that has worked, so a failed
// save leaves the profile at its old values. Names are written with a capital and read without
// one, which works because names fold case.
TEST_F(SettingsTest, AdministratorSavesWriteBothStoresOrStop) {
  ASSERT_TRUE(WriteSettingInt("Host", "DisconnectSeconds", 120));
  ASSERT_TRUE(WriteSettingString("Host", "LoginName", "user"));
  EXPECT_EQ(ReadEntryInt("Host", "disconnectSeconds", 60), 120);
  EXPECT_EQ(GetProfileInt("Host", "disconnectSeconds", 60), 120);
  EXPECT_EQ(ReadEntryString("Host", "loginName", ""), "user");
  EXPECT_EQ(GetProfileString("Host", "loginName", ""), "user");

  // An Entries store that cannot be written: the profile store is left alone.
  std::filesystem::remove(RegHiveFile(HKEY_LOCAL_MACHINE));
  // A folder under the hive's name cannot be opened as a database. The file has to be removed
  // first to free the name, and the reload makes the next call go back to the disk.
  std::filesystem::create_directory(RegHiveFile(HKEY_LOCAL_MACHINE));
  RegReloadHives();
  EXPECT_FALSE(WriteSettingInt("Host", "DisconnectSeconds", 30));
  EXPECT_FALSE(WriteSettingString("Host", "LoginName", "other"));
  EXPECT_EQ(GetProfileInt("Host", "disconnectSeconds", 60), 120);
  EXPECT_EQ(GetProfileString("Host", "loginName", ""), "user");
}

// The name is written by qgreg as ConnectionType and read here in other spellings, so the folding
// cannot depend on anything remembered in this process.
TEST_F(SettingsTest, NamesFoldCaseAcrossProcesses) {
  const char* bin = std::getenv("QG_BIN");
  ASSERT_NE(bin, nullptr) << "QG_BIN names the folder of qgreg";
  // Inside double quotes the shell keeps a backslash that stands before a letter, so the key path
  // reaches qgreg unchanged.
  const std::string command =
      std::string(bin) +
      "/qgreg add \"HKLM\\System\\CurrentControlSet\\Services\\Quillgate\\Entries\\Connection\" "
      "/v ConnectionType /t REG_DWORD /d 1 /f >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(ReadEntryInt("connection", "connectionType", 0), 1);
  EXPECT_EQ(ReadEntryInt("CONNECTION", "CONNECTIONTYPE", 0), 1);
}

TEST_F(SettingsTest, ReadsSeeChangesMadeByAnotherProcess) {
  const char* bin = std::getenv("QG_BIN");
  ASSERT_NE(bin, nullptr) << "QG_BIN names the folder of qgreg";
  const std::string key = "\"HKLM\\System\\CurrentControlSet\\Services\\Quillgate\\Entries\\Host\"";
  auto qgreg = [&](const std::string& args) {
    return std::system((std::string(bin) + "/qgreg " + args + " >/dev/null").c_str());
  };
  ASSERT_EQ(qgreg("add " + key + " /v timeout /t REG_DWORD /d 300 /f"), 0);
  // Reading between the writes matters: it gives a kept value the chance to go stale. The same
  // holds for the missing loginName on the next line, which must turn into "user" once the other
  // process has written it.
  EXPECT_EQ(ReadEntryInt("Host", "timeout", 1), 300);
  EXPECT_EQ(ReadEntryString("Host", "loginName", "none"), "none");
  ASSERT_EQ(qgreg("add " + key + " /v timeout /t REG_DWORD /d 20 /f"), 0);
  ASSERT_EQ(qgreg("add " + key + " /v LoginName /d user /f"), 0);
  EXPECT_EQ(ReadEntryInt("Host", "timeout", 1), 20);
  EXPECT_EQ(ReadEntryString("Host", "loginName", "none"), "user");
  ASSERT_EQ(qgreg("delete " + key + " /f"), 0);
  EXPECT_EQ(ReadEntryInt("Host", "timeout", 1), 1);
}

// Leaving the scope without Commit undoes the writes, although each of them returned true. Commit
// succeeds once, and a second call returns false.
TEST_F(SettingsTest, ProfileTransactionLandsWholeOrNotAtAll) {
  {
    ProfileTransaction transaction;
    ASSERT_TRUE(WriteProfileString("Clients", "Address0", "10.0.0.1"));
    ASSERT_TRUE(WriteProfileInt("Clients", "address", 1));
  }
  EXPECT_EQ(GetProfileInt("Clients", "address", 0), 0);
  EXPECT_EQ(GetProfileString("Clients", "Address0", "none"), "none");
  {
    ProfileTransaction transaction;
    ASSERT_TRUE(WriteProfileString("Clients", "Address0", "10.0.0.1"));
    ASSERT_TRUE(WriteProfileInt("Clients", "address", 1));
    EXPECT_TRUE(transaction.Commit());
    EXPECT_FALSE(transaction.Commit());
  }
  EXPECT_EQ(GetProfileInt("Clients", "address", 0), 1);
  EXPECT_EQ(GetProfileString("Clients", "Address0", "none"), "10.0.0.1");
}

// Reads are kept for every thread at once: a write on any thread, committed, is what every
// thread reads next, and a thread inside its own transaction reads its own writes.
TEST_F(SettingsTest, KeptReadsFollowEveryCommittedWrite) {
  ASSERT_TRUE(WriteProfileInt("Host", "timeout", 300));
  // Joins before it returns, so the steps run in a fixed order and the captured results can be
  // read without a lock.
  auto onOtherThread = [](auto body) {
    std::thread thread(body);
    thread.join();
  };
  int seen = 0;
  onOtherThread([&] { seen = GetProfileInt("Host", "timeout", 1); });
  EXPECT_EQ(seen, 300);
  EXPECT_EQ(GetProfileInt("Host", "timeout", 1), 300);

  // A failing ASSERT inside the lambda leaves only the lambda, and the reads after it then show
  // the old 300.
  onOtherThread([] { ASSERT_TRUE(WriteProfileInt("Host", "timeout", 20)); });
  EXPECT_EQ(GetProfileInt("Host", "timeout", 1), 20);
  onOtherThread([&] { seen = GetProfileInt("Host", "timeout", 1); });
  EXPECT_EQ(seen, 20);

  std::string text;
  // A missing value is read first on purpose: that answer must not be kept once the name has been
  // written.
  onOtherThread([&] { text = GetProfileString("Host", "loginName", "none"); });
  EXPECT_EQ(text, "none");
  ASSERT_TRUE(WriteProfileString("Host", "loginName", "user"));
  onOtherThread([&] { text = GetProfileString("Host", "loginName", "none"); });
  EXPECT_EQ(text, "user");

  {
    ProfileTransaction transaction;
    ASSERT_TRUE(WriteProfileInt("Host", "timeout", 7));
    EXPECT_EQ(GetProfileInt("Host", "timeout", 1), 7) << "the transaction's own write";
    onOtherThread([&] { seen = GetProfileInt("Host", "timeout", 1); });
    EXPECT_EQ(seen, 20) << "not yet committed";
    EXPECT_TRUE(transaction.Commit());
  }
  onOtherThread([&] { seen = GetProfileInt("Host", "timeout", 1); });
  EXPECT_EQ(seen, 7);
  {
    ProfileTransaction transaction;
    ASSERT_TRUE(WriteProfileInt("Host", "timeout", 8));
  }
  EXPECT_EQ(GetProfileInt("Host", "timeout", 1), 7) << "rolled back";
}

// The two names given to SetProfileKey form the path Software\first\second under
// HKEY_CURRENT_USER. Each pair is a store of its own: the 0 is not seen under Other\Product, and
// the 2 written there does not touch it.
TEST_F(SettingsTest, ProfileKeyNamesTheProfileStore) {
  ASSERT_TRUE(WriteProfileInt("Service", "showIcon", 0));
  HKEY key;
  EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Velomar\\Quillgate\\Service", 0, KEY_READ, &key), ERROR_SUCCESS);
  SetProfileKey("Other", "Product");
  EXPECT_EQ(GetProfileInt("Service", "showIcon", 1), 1);
  ASSERT_TRUE(WriteProfileInt("Service", "showIcon", 2));
  EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Other\\Product\\Service", 0, KEY_READ, &key), ERROR_SUCCESS);
  // Shows that the first value is still there, and gives the other tests the names they expect.
  SetProfileKey("Velomar", "Quillgate");
  EXPECT_EQ(GetProfileInt("Service", "showIcon", 1), 0);
}

}  // namespace

// A value that is missing gives the default and is no failed read; a hive that cannot be read
// also gives the default, and SettingsReadCheck tells it apart.
TEST(SettingsReadCheckTest, ToldApartFromAMissingValue) {
  TempRegistry registry;
  ASSERT_TRUE(WriteProfileInt("Connection", "allowLocalTargets", 1));
  {
    SettingsReadCheck read;
    EXPECT_EQ(GetProfileInt("Connection", "allowLocalTargets", 0), 1);
    EXPECT_EQ(GetProfileInt("Connection", "missing", 7), 7);
    EXPECT_FALSE(read.Failed());
  }
  // The hive's file gone and a folder in its place: it exists but cannot be opened, as when no
  // descriptor is left.
  const std::string hive = registry.Folder() + "/HKCU.db";
  // The empty suffix is the hive itself, the others are the files kept next to it. Removing one
  // that does not exist is no error.
  for (const char* beside : {"", "-wal", "-shm", ".serial"}) std::filesystem::remove(hive + beside);
  std::filesystem::create_directory(hive);
  RegReloadHives();
  // Has to exist before the read it is to judge.
  SettingsReadCheck read;
  EXPECT_EQ(GetProfileInt("Connection", "allowLocalTargets", 0), 0);
  EXPECT_TRUE(read.Failed());
  SettingsReadCheck later;
  EXPECT_FALSE(later.Failed()) << "only reads made while it lives count";
}
