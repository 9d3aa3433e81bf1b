// The NetworkManager provider against a stand-in nmcli on PATH that plays a small set of
// profiles and records the arguments, standard input and passwd-file of every run.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ras/Ras.h"

namespace {

namespace fs = std::filesystem;

// Profiles are lines "name:uuid:type" (terse form); active connections
// "name:uuid:state:device:type". "up" makes the profile active unless up-exit holds an exit code.
constexpr const char* kStandIn = R"SH(#!/bin/bash
dir="$(dirname "$0")"
printf '%s\037' "$@" >> "$dir/argv.log"; printf '\n' >> "$dir/argv.log"
if [ -f "$dir/exit" ]; then exit "$(cat "$dir/exit")"; fi
case "$*" in
  "-t -f NAME,UUID,TYPE connection show") cat "$dir/profiles" ;;
  "-t -f NAME,UUID,STATE,DEVICE,TYPE connection show --active") cat "$dir/active" ;;
  "connection edit uuid "*)
    tee -a "$dir/stdin.log" | sed -n 's/^set [^ ]* //p' > "$dir/edited"
    if [ -f "$dir/edit-refused" ]; then : > "$dir/edited"; fi ;;
  "-g "*" connection show uuid "*) cat "$dir/edited" 2>/dev/null ;;
  "--wait 90 connection up uuid "*)
    if [ "$7" = passwd-file ]; then cat "$8" >> "$dir/secrets.log"; fi
    if [ -f "$dir/up-exit" ]; then exit "$(cat "$dir/up-exit")"; fi
    line="$(grep -F ":$6:" "$dir/profiles")"
    name="${line%%:$6:*}"; type="${line##*:}"
    printf '%s:%s:activated:ttyUSB0:%s\n' "$name" "$6" "$type" >> "$dir/active" ;;
  "--wait 0 connection down uuid "*)
    grep -vF ":$6:" "$dir/active" > "$dir/active.new"; mv "$dir/active.new" "$dir/active" ;;
  *) exit 2 ;;
esac
)SH";

class NmProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string that
    // outlives the call.
    std::string pattern = (fs::temp_directory_path() / "qg-nmras-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::ofstream(dir_ / "nmcli") << kStandIn;
    fs::permissions(dir_ / "nmcli", fs::perms::owner_all);
    Write("profiles",
          "Office:11111111-aaaa:gsm\n"
          "office:22222222-bbbb:gsm\n"
          "Dial\\:Up \\\\ Line:33333333-cccc:pppoe\n");
    Write("active", "");
    oldPath_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (dir_.string() + ":" + oldPath_).c_str(), 1);
    setenv("QUILLGATE_RAS_LIBRARY", QG_NM_RAS_LIBRARY, 1);
    library_ = LoadRasProvider("libqgras.so");
    ASSERT_NE(library_, nullptr);
  }
  void TearDown() override {
    // PATH belongs to the whole process, so it is put back before the folder it names is removed.
    setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(dir_);
  }

  // Replaces the file's earlier content. Empty text still creates the file, which is enough for a
  // marker such as edit-refused, whose mere presence the script tests. The temporary stream closes
  // at the end of the statement, so the next nmcli run reads the whole text.
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  // A missing file reads as empty text, so tests that must tell "never written" from "empty" ask
  // fs::exists instead.
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ / name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Every run's arguments, as recorded by the stand-in.
  std::vector<std::vector<std::string>> Runs() const {
    std::vector<std::vector<std::string>> runs;
    std::istringstream lines(Read("argv.log"));
    std::string line;
    while (std::getline(lines, line)) {
      std::vector<std::string> args;
      std::istringstream fields(line);
      std::string arg;
      // The script ends each argument with octal 037 and each run with a newline, so spaces inside
      // an argument survive. For "down", 037, "uuid", 037 this yields two arguments, with no empty
      // one after the last separator.
      while (std::getline(fields, arg, '\037')) {
        args.push_back(arg);
      }
      runs.push_back(args);
    }
    return runs;
  }

  // The cast is unchecked: F has to be the function pointer type that belongs to the named
  // function, or the call goes through a wrong signature.
  template <typename F>
  F Bind(const char* name) {
    return reinterpret_cast<F>(GetRasProcAddress(library_, name));
  }

  // Passes no notifier, which in RAS makes the dial synchronous: the returned code is the final
  // outcome, and tests can read the logs straight afterwards. The fields not filled in, the phone
  // number among them, stay empty.
  DWORD Dial(const std::string& entry, const std::string& user, const std::string& password, HRASCONN& connection) {
    RASDIALPARAMSA parameters{};
    parameters.dwSize = sizeof(parameters);
    CopyRasField(parameters.szEntryName, entry);
    CopyRasField(parameters.szUserName, user);
    CopyRasField(parameters.szPassword, password);
    return Bind<RasDialAFn>("RasDialA")(nullptr, nullptr, &parameters, 0, nullptr, &connection);
  }

  // The structure comes back even when the call fails, so result has to be checked before its
  // fields mean anything.
  RASCONNSTATUSA Status(HRASCONN connection, DWORD& result) {
    RASCONNSTATUSA status{};
    status.dwSize = sizeof(status);
    result = Bind<RasGetConnectStatusAFn>("RasGetConnectStatusA")(connection, &status);
    return status;
  }

  fs::path dir_;
  std::string oldPath_;
  HRASLIBRARY library_ = nullptr;
};

TEST_F(NmProviderTest, DialBringsTheProfileUpWithSecretsOffTheCommandLine) {
  HRASCONN connection = 0;
  ASSERT_EQ(Dial("Office", "bob-the-user", "pa55-word", connection), 0u);
  ASSERT_NE(connection, 0u);

  const auto runs = Runs();
  const std::vector<std::string> edit = {"connection", "edit", "uuid", "11111111-aaaa"};
  // The script sees passwd-file as its seventh argument and the path as its eighth. /dev/fd/3
  // names a descriptor the child already holds open, so the command line shows where the secrets
  // are read from but not what they are.
  const std::vector<std::string> up = {"--wait",        "90",          "connection", "up", "uuid",
                                       "11111111-aaaa", "passwd-file", "/dev/fd/3"};
  EXPECT_NE(std::find(runs.begin(), runs.end(), edit), runs.end());
  EXPECT_NE(std::find(runs.begin(), runs.end(), up), runs.end());
  // The secrets reach nmcli, but through its standard input and the passwd-file only.
  EXPECT_EQ(Read("secrets.log"), "gsm.password:pa55-word\n");
  // The editor run carries the user name but no password. "save temporary" changes the profile in
  // memory only, leaving the stored one as it was.
  EXPECT_EQ(Read("stdin.log"), "set gsm.username bob-the-user\nsave temporary\nquit\n");
  const std::string argv = Read("argv.log");
  EXPECT_EQ(argv.find("pa55-word"), std::string::npos);
  EXPECT_EQ(argv.find("bob-the-user"), std::string::npos);

  DWORD result = 1;
  const RASCONNSTATUSA status = Status(connection, result);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(status.rasconnstate, RASCS_Connected);
  EXPECT_EQ(status.dwError, 0u);

  // There is room for four, so the count of one comes from the provider and not from the buffer's
  // size. RAS takes the structure size from the first element alone, while bytes covers the whole
  // buffer.
  std::vector<RASCONNA> connections(4);
  connections[0].dwSize = sizeof(RASCONNA);
  DWORD bytes = static_cast<DWORD>(connections.size() * sizeof(RASCONNA));
  DWORD count = 0;
  ASSERT_EQ(Bind<RasEnumConnectionsAFn>("RasEnumConnectionsA")(connections.data(), &bytes, &count), 0u);
  ASSERT_EQ(count, 1u);
  EXPECT_STREQ(connections[0].szEntryName, "Office");
  EXPECT_EQ(connections[0].hrasconn, connection);
  // The device is the fourth field of the line the script's "up" branch added:
  // Office:11111111-aaaa:activated:ttyUSB0:gsm.
  EXPECT_STREQ(connections[0].szDeviceName, "ttyUSB0");

  ASSERT_EQ(Bind<RasHangUpAFn>("RasHangUpA")(connection), 0u);
  const std::vector<std::string> down = {"--wait", "0", "connection", "down", "uuid", "11111111-aaaa"};
  EXPECT_EQ(Runs().back(), down);
  // The handle ends with the hang-up; only the result code matters here, so the returned structure
  // is dropped.
  Status(connection, result);
  EXPECT_EQ(result, static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(NmProviderTest, DialWithoutCredentialsUsesTheProfilesOwn) {
  HRASCONN connection = 0;
  ASSERT_EQ(Dial("Dial:Up \\ Line", "", "", connection), 0u);
  const std::vector<std::string> up = {"--wait", "90", "connection", "up", "uuid", "33333333-cccc"};
  EXPECT_EQ(Runs().back(), up);
  EXPECT_FALSE(fs::exists(dir_ / "stdin.log"));
  EXPECT_FALSE(fs::exists(dir_ / "secrets.log"));
}

TEST_F(NmProviderTest, ProfileAlreadyUpIsNotBroughtUpAgainAndReportsPortOpen) {
  Write("active", "Office:11111111-aaaa:activated:ttyUSB0:gsm\n");
  // Listed first, so the connection already has a handle when the dial finds it up.
  RASCONNA listed[2]{};
  listed[0].dwSize = sizeof(RASCONNA);
  DWORD bytes = sizeof(listed);
  DWORD count = 0;
  ASSERT_EQ(Bind<RasEnumConnectionsAFn>("RasEnumConnectionsA")(listed, &bytes, &count), 0u);
  ASSERT_EQ(count, 1u);

  HRASCONN connection = 0;
  ASSERT_EQ(Dial("Office", "", "", connection), 0u);
  EXPECT_EQ(connection, listed[0].hrasconn);
  // No recorded run may contain the word "up"; listing the profiles and the active connections is
  // still allowed.
  for (const auto& run : Runs()) {
    EXPECT_EQ(std::find(run.begin(), run.end(), "up"), run.end());
  }
  DWORD result = 1;
  const RASCONNSTATUSA status = Status(connection, result);
  EXPECT_EQ(status.rasconnstate, RASCS_Connected);
  // The state says connected while the error says the port was already open; together they tell a
  // caller that the line was up before its dial.
  EXPECT_EQ(status.dwError, ERROR_PORT_ALREADY_OPEN);
}

TEST_F(NmProviderTest, DialFailuresGiveRasCodes) {
  struct Case {
    const char* what;
    std::string entry;
    std::string password;
    const char* upExit;
    DWORD expected;
  };
  // The line break matters because a passwd-file holds one setting per line: "pw\ngsm.pin:1234"
  // would become a password line followed by a second setting of the caller's choosing.
  const Case cases[] = {
      {"unknown profile (names match with case)", "OFFICE", "", nullptr, ERROR_CANNOT_FIND_PHONEBOOK_ENTRY},
      {"no answer in time", "Office", "", "3", ERROR_NO_ANSWER},
      {"line break in the password", "Office", "pw\ngsm.pin:1234", nullptr, ERROR_WRONG_INFO_SPECIFIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An exit code left by the previous case would steer this one; removing a file that does not
    // exist is no error.
    fs::remove(dir_ / "up-exit");
    if (c.upExit) {
      Write("up-exit", c.upExit);
    }
    // Starts at a value other than zero, so the zero expected below shows that the failed dial
    // cleared it.
    HRASCONN connection = 9;
    EXPECT_EQ(Dial(c.entry, "", c.password, connection), c.expected);
    EXPECT_EQ(connection, 0u);
    EXPECT_EQ(Read("active"), "");
  }
  EXPECT_FALSE(fs::exists(dir_ / "secrets.log"));
}

// nmcli's editor exits 0 when NetworkManager refuses to save (a caller not allowed to change
// profiles): the dial must fail rather than go out under the profile's own user name.
TEST_F(NmProviderTest, UserNameThatDoesNotTakeFailsTheDial) {
  // With this marker the script empties its record of the edit but still ends with 0, so only
  // reading the user name back can reveal that it was not set.
  Write("edit-refused", "");
  HRASCONN connection = 9;
  EXPECT_EQ(Dial("Office", "bob-the-user", "pa55-word", connection), static_cast<DWORD>(ERROR_WRONG_INFO_SPECIFIED));
  EXPECT_EQ(connection, 0u);
  EXPECT_EQ(Read("active"), "");
  EXPECT_FALSE(fs::exists(dir_ / "secrets.log")) << "nothing was dialled";
}

TEST_F(NmProviderTest, EntriesAreTheProfilesAfterABufferTooSmall) {
  const auto enumEntries = Bind<RasEnumEntriesAFn>("RasEnumEntriesA");
  std::vector<RASENTRYNAMEA> entries(1);
  entries[0].dwSize = sizeof(RASENTRYNAMEA);
  DWORD bytes = sizeof(RASENTRYNAMEA);
  DWORD count = 0;
  ASSERT_EQ(enumEntries(nullptr, nullptr, entries.data(), &bytes, &count), ERROR_BUFFER_TOO_SMALL);
  ASSERT_EQ(bytes, 3 * sizeof(RASENTRYNAMEA));
  // Growing the vector keeps the first element, so its dwSize is still set for the second call;
  // bytes already holds the size of three entries.
  entries.resize(bytes / sizeof(RASENTRYNAMEA));
  ASSERT_EQ(enumEntries(nullptr, nullptr, entries.data(), &bytes, &count), 0u);
  ASSERT_EQ(count, 3u);
  EXPECT_STREQ(entries[0].szEntryName, "Office");
  EXPECT_STREQ(entries[1].szEntryName, "office");
  EXPECT_STREQ(entries[2].szEntryName, "Dial:Up \\ Line");
}

TEST_F(NmProviderTest, WithoutNetworkManagerEveryCallFailsTheRasWay) {
  struct Case {
    const char* what;
    bool nmcliPresent;
  };
  // The order counts: the "exit" file written for the second case stays in the folder from then
  // on.
  for (const Case c : {Case{"nmcli not installed", false}, Case{"NetworkManager not running", true}}) {
    SCOPED_TRACE(c.what);
    if (c.nmcliPresent) {
      setenv("PATH", (dir_.string() + ":" + oldPath_).c_str(), 1);
      // The script records its arguments and then ends with this code before looking at the
      // command, so every nmcli run fails alike.
      Write("exit", "8");
    } else {
      setenv("PATH", (dir_ / "nothing-here").c_str(), 1);
    }
    HRASCONN connection = 0;
    EXPECT_EQ(Dial("Office", "u", "p", connection), ERROR_RASMAN_CANNOT_INITIALIZE);

    RASDIALPARAMSA parameters{};
    parameters.dwSize = sizeof(parameters);
    CopyRasField(parameters.szEntryName, "Office");
    BOOL saved = 0;
    const auto getDialParams = Bind<RasGetEntryDialParamsAFn>("RasGetEntryDialParamsA");
    EXPECT_EQ(getDialParams(nullptr, &parameters, &saved), ERROR_RASMAN_CANNOT_INITIALIZE);

    RASCONNA connections[10]{};
    connections[0].dwSize = sizeof(RASCONNA);
    DWORD bytes = sizeof(connections);
    DWORD count = 0;
    EXPECT_EQ(Bind<RasEnumConnectionsAFn>("RasEnumConnectionsA")(connections, &bytes, &count),
              ERROR_RASMAN_CANNOT_INITIALIZE);

    RASENTRYNAMEA entries[10]{};
    entries[0].dwSize = sizeof(RASENTRYNAMEA);
    // The previous call may have changed bytes, and this buffer holds another type, so the size is
    // set anew.
    bytes = sizeof(entries);
    EXPECT_EQ(Bind<RasEnumEntriesAFn>("RasEnumEntriesA")(nullptr, nullptr, entries, &bytes, &count),
              ERROR_RASMAN_CANNOT_INITIALIZE);
  }
}

}  // namespace
