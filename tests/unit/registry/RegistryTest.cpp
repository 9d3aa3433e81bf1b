/*
 * Checks a registry with the Win32 calls kept in files: where its folder lies, who may read the
 * files, how keys, values and buffers behave, and what other threads and processes see of a write.
 * Tests that write to the hives first build a TempRegistry, whose folder the QUILLGATE_REGISTRY
 * variable names; the small helpers then create keys, store values and list them in order. A test
 * that changes that variable or the MIME file before using the registry calls RegReloadHives in
 * between. The two-process test runs this same program again, and its children reach the same
 * folder through the inherited environment.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "packaging/InstallPaths.h"
#include "platform/registry/Registry.h"
#include "tests/unit/registry/TempRegistry.h"

// POSIX leaves this declaration to the program; the two-process test copies the list to add one
// variable for its children.
extern char** environ;

namespace {

// Opens the key when it exists already. The check is an EXPECT because gtest's ASSERT macros
// return without a value and so cannot stand in a function that returns one; after a failure the
// test goes on with whatever key holds.
HKEY Create(const HKEY& root, const char* path) {
  HKEY key;
  EXPECT_EQ(RegCreateKeyEx(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  return key;
}

// The size counts the closing NUL, as REG_SZ data does: "8080" is stored as five bytes.
LONG SetText(const HKEY& key, const char* name, const std::string& text) {
  return RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>(text.size() + 1));
}

// Stores the number's bytes as they lie in memory, so on a little-endian machine 2 reads back as
// 02 00 00 00, the form the tests compare with.
LONG SetDword(const HKEY& key, const char* name, DWORD value) {
  return RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// The value's bytes, or nullopt-like empty flag through `found`.
std::string Get(const HKEY& key, const char* name, bool* found = nullptr, DWORD* type = nullptr) {
  DWORD size = 0;
  // Without a buffer the call reports only the type and the size; the second call then fills a
  // string of exactly that size. Text therefore keeps its NUL, and expected strings spell it out
  // with an explicit length.
  const LONG status = RegQueryValueEx(key, name, nullptr, type, nullptr, &size);
  if (found) *found = status == ERROR_SUCCESS;
  // A missing value and an empty one both give an empty string; only found tells them apart.
  if (status != ERROR_SUCCESS) return {};
  std::string bytes(size, '\0');
  EXPECT_EQ(RegQueryValueEx(key, name, nullptr, type, reinterpret_cast<BYTE*>(bytes.data()), &size), ERROR_SUCCESS);
  return bytes;
}

bool Exists(const HKEY& root, const char* path) {
  HKEY key;
  return RegOpenKeyEx(root, path, 0, KEY_READ, &key) == ERROR_SUCCESS;
}

std::vector<std::string> Subkeys(const HKEY& key) {
  std::vector<std::string> names;
  char name[256];
  for (DWORD i = 0;; ++i) {
    // The size goes in as the buffer's capacity and comes back as the name's length without the
    // NUL, so it has to be set again for each key.
    DWORD size = sizeof name;
    const LONG status = RegEnumKeyEx(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    EXPECT_EQ(status, ERROR_SUCCESS);
    // Without this an error that persists at every index would keep the loop running for ever.
    if (status != ERROR_SUCCESS) break;
    names.emplace_back(name, size);
  }
  return names;
}

// Works as Subkeys does, for the values of the key; the order returned is the order of
// enumeration, which several tests rely on.
std::vector<std::string> ValueNames(const HKEY& key) {
  std::vector<std::string> names;
  char name[256];
  for (DWORD i = 0;; ++i) {
    DWORD size = sizeof name;
    const LONG status = RegEnumValue(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    EXPECT_EQ(status, ERROR_SUCCESS);
    if (status != ERROR_SUCCESS) break;
    names.emplace_back(name, size);
  }
  return names;
}

TEST(Registry, ReadingAMissingHiveFindsNothingAndCreatesNothing) {
  TempRegistry registry;
  HKEY key;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Software\\Nothing", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueEx(HKEY_CURRENT_USER, "x", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  // Neither the failed open nor the query on a hive's root may leave a database file behind.
  EXPECT_TRUE(std::filesystem::is_empty(registry.Folder()));
}

// RegChooseFolder gets everything it decides on as arguments, so no folder or variable has to be
// set up. An empty string stands for a variable that is not set; the installed flag counts only
// when no folder is named, and the home folder only when there is no configuration folder either.
TEST(Registry, TheFolderRulePrefersTheNamedThenTheInstalledThenTheUsersFolder) {
  struct Case {
    const char* named;
    bool installed;
    const char* configHome;
    const char* home;
    std::string folder;
  };
  const std::string installed(kInstalledRegistryFolder);
  const Case cases[] = {
      {"/tmp/reg", true, "/x/config", "/home/u", "/tmp/reg"},
      {"/tmp/reg", false, "", "/home/u", "/tmp/reg"},
      {"", true, "/x/config", "/home/u", installed},
      {"", false, "/x/config", "/home/u", "/x/config/quillgate"},
      {"", false, "", "/home/u", "/home/u/.config/quillgate"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RegChooseFolder(c.named, c.installed, c.configHome, c.home), c.folder)
        << c.named << " " << c.installed << " " << c.configHome;
  }
}

TEST(Registry, BothHivesLiveInTheOneFolder) {
  TempRegistry registry;
  EXPECT_EQ(RegHiveFile(HKEY_LOCAL_MACHINE), registry.Folder() + "/HKLM.db");
  EXPECT_EQ(RegHiveFile(HKEY_CURRENT_USER), registry.Folder() + "/HKCU.db");

  // An installed folder outranks the user's configuration folder, so this part can hold only on a
  // machine without one.
  if (!std::filesystem::exists(std::string(kInstalledRegistryFolder))) {
    unsetenv("QUILLGATE_REGISTRY");
    setenv("XDG_CONFIG_HOME", "/x/config", 1);
    EXPECT_EQ(RegHiveFile(HKEY_LOCAL_MACHINE), "/x/config/quillgate/HKLM.db");
    EXPECT_EQ(RegHiveFile(HKEY_CURRENT_USER), "/x/config/quillgate/HKCU.db");
    unsetenv("XDG_CONFIG_HOME");
    setenv("QUILLGATE_REGISTRY", registry.Folder().c_str(), 1);
  }

  // A first write makes the file (and a missing folder); each hive has its own.
  const std::string nested = registry.Folder() + "/a/b";
  setenv("QUILLGATE_REGISTRY", nested.c_str(), 1);
  // The variable now names another folder, so the hives are reloaded before the write that has to
  // land there.
  RegReloadHives();
  EXPECT_EQ(SetDword(Create(HKEY_CURRENT_USER, "K"), "v", 1), ERROR_SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(nested + "/HKCU.db"));
  EXPECT_FALSE(std::filesystem::exists(nested + "/HKLM.db"));
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, "K"));
  setenv("QUILLGATE_REGISTRY", registry.Folder().c_str(), 1);
}

// The mask drops the file type but keeps the set-ID and sticky bits, so comparing with 0700 also
// shows that no such bit is set. A failed stat is reported and gives 0.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The hives hold the accounts and the dial-up settings: what the registry makes is the user's
// alone, unless the folder is a shared (set-group-ID) one, whatever the umask says.
TEST(Registry, FilesArePrivateOrSharedWithTheFoldersGroup) {
  struct Case {
    unsigned folderMode;  // 0: a folder the registry makes itself
    mode_t umask;
    unsigned fileMode;
  };
  // The umask must not matter in either direction: 0 would let a plain create open the file to
  // everyone, and 077 would turn the shared 0660 into 0600. The last case shows that a folder
  // others can read is not a shared one without the set-group-ID bit.
  const Case cases[] = {{0, 022, 0600}, {0, 0, 0600}, {02770, 022, 0660}, {02770, 077, 0660}, {0755, 0, 0600}};
  for (const Case& c : cases) {
    TempRegistry registry;
    const std::string folder = registry.Folder() + "/registry";
    if (c.folderMode) {
      ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
      // mkdir filters its mode through the umask, so the exact mode, with the set-group-ID bit, is
      // set by a separate chmod.
      ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
    }
    setenv("QUILLGATE_REGISTRY", folder.c_str(), 1);
    RegReloadHives();
    // The umask belongs to the whole process, so it is changed for the two writes only and put
    // back before anything else is created.
    const mode_t saved = umask(c.umask);
    EXPECT_EQ(SetDword(Create(HKEY_LOCAL_MACHINE, "K"), "v", 1), ERROR_SUCCESS);
    EXPECT_EQ(SetDword(Create(HKEY_CURRENT_USER, "K"), "v", 1), ERROR_SUCCESS);
    umask(saved);
    if (!c.folderMode) {
      EXPECT_EQ(ModeOf(folder), 0700u);
    }
    // SQLite keeps the -wal and -shm files beside a database in use and normally removes them when
    // the last connection closes, so they are looked at before the reload below.
    for (const char* name : {"HKLM.db", "HKLM.db-wal", "HKLM.db-shm", "HKLM.db.serial", "HKCU.db", "HKCU.db-wal"}) {
      EXPECT_EQ(ModeOf(folder + "/" + name), c.fileMode) << name << " in a folder of mode " << std::oct << c.folderMode;
    }
    RegReloadHives();
  }
}

TEST(Registry, CreateMakesParentsAndNamesKeepTheirFirstSpelling) {
  TempRegistry registry;
  DWORD disposition = 0;
  HKEY key;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "System\\Services\\Quillgate", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                           &key, &disposition),
            ERROR_SUCCESS);
  // The disposition speaks of the last key of the path; the parents made on the way are checked by
  // opening them.
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, "SYSTEM"));
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, "system\\services"));

  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\SERVICES\\QUILLGATE", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                           &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  Create(HKEY_LOCAL_MACHINE, "system\\services\\Other");

  HKEY services;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "System\\Services", 0, KEY_READ, &services), ERROR_SUCCESS);
  // Enumeration gives "Quillgate" and "System" as first written, although later calls used other
  // spellings, and lists the keys in the order they were made.
  EXPECT_EQ(Subkeys(services), (std::vector<std::string>{"Quillgate", "Other"}));
  EXPECT_EQ(Subkeys(HKEY_LOCAL_MACHINE), (std::vector<std::string>{"System"}));

  // The same value under another spelling is the same value.
  ASSERT_EQ(SetDword(key, "ConnectionType", 1), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(key, "connectiontype", 2), ERROR_SUCCESS);
  DWORD type = 0;
  EXPECT_EQ(Get(key, "CONNECTIONTYPE", nullptr, &type), std::string("\x02\0\0\0", 4));
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(ValueNames(key), (std::vector<std::string>{"ConnectionType"}));
}

TEST(Registry, QueryFollowsTheWin32BufferRules) {
  TempRegistry registry;
  const HKEY key = Create(HKEY_LOCAL_MACHINE, "K");
  ASSERT_EQ(SetText(key, "text", "8080"), ERROR_SUCCESS);  // five bytes with the NUL
  // A null pointer is allowed with a length of zero, and the value then exists with no bytes.
  ASSERT_EQ(RegSetValueEx(key, "empty", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);

  DWORD size = 0;
  DWORD type = 0;
  EXPECT_EQ(RegQueryValueEx(key, "text", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(type, REG_SZ);

  // Four bytes are one too few for the stored five. The pattern makes a partial copy visible,
  // while size has to come back as the 5 that is needed.
  DWORD number = 0xAAAAAAAA;
  size = sizeof number;
  EXPECT_EQ(RegQueryValueEx(key, "text", nullptr, nullptr, reinterpret_cast<BYTE*>(&number), &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(number, 0xAAAAAAAAu) << "nothing is copied into a buffer that is too small";

  char text[5];
  size = sizeof text;
  EXPECT_EQ(RegQueryValueEx(key, "text", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size), ERROR_SUCCESS);
  EXPECT_STREQ(text, "8080");

  // A buffer without a size gives no way to know its capacity, so the call has to refuse it.
  EXPECT_EQ(RegQueryValueEx(key, "text", nullptr, nullptr, reinterpret_cast<BYTE*>(text), nullptr),
            ERROR_INVALID_PARAMETER);
  // Starts at 7 so that the 0 below is known to have been written by the call.
  size = 7;
  EXPECT_EQ(RegQueryValueEx(key, "empty", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(RegQueryValueEx(key, "missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);

  // A key's default value has the empty name.
  ASSERT_EQ(SetText(key, nullptr, "default"), ERROR_SUCCESS);
  EXPECT_EQ(Get(key, ""), std::string("default\0", 8));
}

TEST(Registry, EnumerationKeepsStoringOrderAndReportsSmallBuffers) {
  TempRegistry registry;
  const HKEY key = Create(HKEY_CURRENT_USER, "K");
  for (const char* name : {"zeta", "Alpha", "mid"}) ASSERT_EQ(SetDword(key, name, 1), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(key, "ALPHA", 2), ERROR_SUCCESS);  // rewriting keeps the place
  EXPECT_EQ(ValueNames(key), (std::vector<std::string>{"zeta", "Alpha", "mid"}));

  // "Alpha" needs six bytes with its NUL, so four are too few for the name.
  char name[4];
  DWORD size = sizeof name;
  EXPECT_EQ(RegEnumValue(key, 1, name, &size, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  BYTE data[2];
  char big[16];
  size = sizeof big;
  // Here the name fits but the data does not: two bytes are offered for a DWORD, and the call
  // reports the four it needs.
  DWORD dataSize = sizeof data;
  EXPECT_EQ(RegEnumValue(key, 0, big, &size, nullptr, nullptr, data, &dataSize), ERROR_MORE_DATA);
  EXPECT_EQ(dataSize, 4u);
  size = sizeof big;
  // Index 3 is one past the three values; the rewrite of "ALPHA" added no fourth.
  EXPECT_EQ(RegEnumValue(key, 3, big, &size, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
}

TEST(Registry, DeletesKeepNeighboursWithTheSamePrefix) {
  TempRegistry registry;
  for (const char* path : {"A\\B", "A\\B\\C\\D", "A\\B2", "A\\Bx", "A\\B]"}) {
    ASSERT_EQ(SetDword(Create(HKEY_LOCAL_MACHINE, path), "v", 7), ERROR_SUCCESS);
  }
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "A\\B"), ERROR_ACCESS_DENIED) << "a key with subkeys stays";
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "A\\Nope"), ERROR_FILE_NOT_FOUND);
  // An empty path would mean the hive's root itself, which cannot be deleted.
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, ""), ERROR_ACCESS_DENIED);

  // The path is given in lower case, so the deletion has to match names without case just as
  // opening does.
  ASSERT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, "a\\b"), ERROR_SUCCESS);
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, "A\\B"));
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, "A\\B\\C"));
  for (const char* path : {"A\\B2", "A\\Bx", "A\\B]"}) {
    HKEY key;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key), ERROR_SUCCESS) << path;
    bool found = false;
    Get(key, "v", &found);
    EXPECT_TRUE(found) << path;
  }
  // Values of a deleted key are gone, also when the key is made again.
  const HKEY again = Create(HKEY_LOCAL_MACHINE, "A\\B\\C\\D");
  // Starts as true, so the false below comes from the query and not from the initial value.
  bool found = true;
  Get(again, "v", &found);
  EXPECT_FALSE(found);

  EXPECT_EQ(RegDeleteValue(again, "v"), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "A\\B\\C\\D"), ERROR_SUCCESS);
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, "A\\B\\C"));

  // An empty subkey empties the key and keeps it.
  HKEY a;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "A", 0, KEY_ALL_ACCESS, &a), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(a, "own", 1), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteTree(a, nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, "A"));
  EXPECT_TRUE(Subkeys(a).empty());
  EXPECT_TRUE(ValueNames(a).empty());
}

TEST(Registry, TransactionsLandWholeOrNotAtAll) {
  TempRegistry registry;
  const HKEY key = Create(HKEY_CURRENT_USER, "K");
  {
    // Rolls back when it goes out of scope without a Commit, so both values written below vanish
    // at the closing brace.
    RegTransaction transaction(HKEY_CURRENT_USER);
    ASSERT_TRUE(transaction.Active());
    ASSERT_EQ(SetDword(key, "a", 1), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, "b", 2), ERROR_SUCCESS);
    bool found = false;
    Get(key, "a", &found);
    EXPECT_TRUE(found) << "the writing thread sees its own writes";
    // Another thread reads through its own connection and sees nothing before the commit.
    std::thread([&] {
      bool seen = true;
      Get(key, "a", &seen);
      EXPECT_FALSE(seen);
    }).join();
  }  // not committed: rolled back
  EXPECT_TRUE(ValueNames(key).empty());

  // Transactions nest: the second begin joins the first. The inner rollback dooms the whole, so
  // "a", written before the inner begin, is lost as well, and the outer commit reports the
  // failure. That commit still ends the transaction, which is why a new one can start below.
  ASSERT_EQ(RegBeginTransaction(HKEY_CURRENT_USER), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(key, "a", 1), ERROR_SUCCESS);
  ASSERT_EQ(RegBeginTransaction(HKEY_CURRENT_USER), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(key, "b", 2), ERROR_SUCCESS);
  ASSERT_EQ(RegRollbackTransaction(HKEY_CURRENT_USER), ERROR_SUCCESS);
  EXPECT_EQ(RegCommitTransaction(HKEY_CURRENT_USER), ERROR_CANTWRITE) << "an inner rollback undoes the whole";
  EXPECT_TRUE(ValueNames(key).empty());

  // Declared after registry, so it is destroyed before the folder's owner at the end of the test.
  RegTransaction committed(HKEY_CURRENT_USER);
  ASSERT_EQ(SetDword(key, "a", 1), ERROR_SUCCESS);
  ASSERT_EQ(SetText(key, "b", "x"), ERROR_SUCCESS);
  ASSERT_EQ(committed.Commit(), ERROR_SUCCESS);
  // Read from another thread, because the writing thread would see its own values even without a
  // commit.
  std::thread([&] { EXPECT_EQ(ValueNames(key), (std::vector<std::string>{"a", "b"})); }).join();
  EXPECT_EQ(RegCommitTransaction(HKEY_CURRENT_USER), ERROR_INVALID_PARAMETER) << "nothing is open";
}

TEST(Registry, ClassesRootGivesMimeTypesAndRefusesWrites) {
  TempRegistry registry;
  const std::string file = registry.Folder() + "/mime.types";
  // The listing covers the awkward forms: a comment, tabs in a row, an empty line, and txt claimed
  // twice. Read as data, the comment line would claim txt first and beat text/plain.
  std::ofstream(file) << "# comment text/wrong txt\n"
                         "text/plain\t\ttxt text\n"
                         "\n"
                         "text/html html htm\n"
                         "application/other txt\n";
  setenv("QUILLGATE_MIME_TYPES", file.c_str(), 1);
  // The variable names a new listing, so the hives are reloaded before the first lookup.
  RegReloadHives();

  HKEY key;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, ".TXT", 0, KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_EQ(Get(key, "content type"), std::string("text/plain\0", 11)) << "the first listing wins";
  ASSERT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, ".htm", 0, KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_EQ(Get(key, "Content Type"), std::string("text/html\0", 10));
  bool found = true;
  Get(key, "Other", &found);
  EXPECT_FALSE(found);
  EXPECT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, ".wrong", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  // Extension keys carry their dot; the bare word is no key.
  EXPECT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, "txt", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  // The keys follow the listing's order, each extension once, so the second claim on txt adds
  // nothing.
  EXPECT_EQ(Subkeys(HKEY_CLASSES_ROOT), (std::vector<std::string>{".txt", ".text", ".html", ".htm"}));

  EXPECT_EQ(SetText(key, "Content Type", "x"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCreateKeyEx(HKEY_CLASSES_ROOT, ".new", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegBeginTransaction(HKEY_CLASSES_ROOT), ERROR_ACCESS_DENIED);
  unsetenv("QUILLGATE_MIME_TYPES");
  RegReloadHives();
}

TEST(Registry, ThreadsReadAndWriteOneHiveAtOnce) {
  TempRegistry registry;
  constexpr int kThreads = 8;
  constexpr int kValues = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Eight threads share two keys, four on each, so writers meet both inside one key and across
      // the hive.
      const std::string path = "Threads\\T" + std::to_string(t % 2);
      const HKEY key = Create(HKEY_LOCAL_MACHINE, path.c_str());
      for (int i = 0; i < kValues; ++i) {
        // The thread's number is part of the name, so no thread overwrites another's value and
        // every one of the 8 * 100 writes has to be there at the end.
        const std::string name = "v" + std::to_string(t) + "_" + std::to_string(i);
        ASSERT_EQ(SetDword(key, name.c_str(), static_cast<DWORD>(i)), ERROR_SUCCESS);
        DWORD value = 0;
        DWORD size = sizeof value;
        ASSERT_EQ(RegQueryValueEx(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(value, static_cast<DWORD>(i));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  HKEY even;
  HKEY odd;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Threads\\T0", 0, KEY_READ, &even), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Threads\\T1", 0, KEY_READ, &odd), ERROR_SUCCESS);
  // A write lost to a clash between threads would bring this sum below 800.
  EXPECT_EQ(ValueNames(even).size() + ValueNames(odd).size(), static_cast<size_t>(kThreads * kValues));
}

TEST(Registry, ARepeatedReadSeesAnotherThreadsWrite) {
  TempRegistry registry;
  const HKEY key = Create(HKEY_LOCAL_MACHINE, "K");
  ASSERT_EQ(SetDword(key, "v", 1), ERROR_SUCCESS);
  bool found = false;
  // Both a value that exists and one that does not are read before the other thread writes, so
  // neither an old value nor an old "not found" may be given again afterwards.
  EXPECT_EQ(Get(key, "v"), std::string("\x01\0\0\0", 4));
  Get(key, "w", &found);
  EXPECT_FALSE(found);
  std::thread([&] {
    ASSERT_EQ(SetDword(key, "v", 2), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, "w", 3), ERROR_SUCCESS);
  }).join();
  EXPECT_EQ(Get(key, "v"), std::string("\x02\0\0\0", 4));
  EXPECT_EQ(Get(key, "w"), std::string("\x03\0\0\0", 4));
  std::thread([&] { ASSERT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, "K"), ERROR_SUCCESS); }).join();
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, "K"));
  // The key was opened before the deletion; reading through it must find nothing rather than the
  // last value seen.
  Get(key, "v", &found);
  EXPECT_FALSE(found);
}

// Run by TwoProcessesWriteOneHiveAtOnce in child processes; skipped otherwise.
TEST(RegistryChild, WriteValues) {
  // The variable both marks the process as a child and keeps the names of the two children apart,
  // for example first0 and second0.
  const char* prefix = getenv("QG_CHILD_PREFIX");
  if (!prefix) GTEST_SKIP() << "runs only as a child of TwoProcessesWriteOneHiveAtOnce";
  const HKEY key = Create(HKEY_LOCAL_MACHINE, "Concurrent");
  for (int i = 0; i < 1000; ++i) {
    const std::string name = std::string(prefix) + std::to_string(i);
    ASSERT_EQ(SetDword(key, name.c_str(), static_cast<DWORD>(i)), ERROR_SUCCESS) << name;
  }
}

TEST(Registry, TwoProcessesWriteOneHiveAtOnce) {
  TempRegistry registry;
  std::vector<pid_t> children;
  for (const char* prefix : {"first", "second"}) {
    // The environment list holds a bare pointer into this string, so it has to live until
    // posix_spawn has returned.
    const std::string variable = std::string("QG_CHILD_PREFIX=") + prefix;
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(const_cast<char*>(variable.c_str()));
    env.push_back(nullptr);
    // The link leads to the running test program, so each child is this same binary, limited by
    // the filter to the one writing test.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=RegistryChild.WriteValues";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = 0;
    // Both children are started before either is waited for; waiting inside this loop would run
    // them one after the other.
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A skipped test ends with 0 too, so this shows only that no write failed; the count below
    // proves that the writes were made.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  HKEY key;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Concurrent", 0, KEY_READ, &key), ERROR_SUCCESS);
  // Two children with 1000 distinct names each: any write lost between the processes would leave
  // fewer than 2000.
  EXPECT_EQ(ValueNames(key).size(), 2000u);
}

}  // namespace
