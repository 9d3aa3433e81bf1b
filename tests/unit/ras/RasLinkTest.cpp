// The dial, find and hang-up routines against the simulated provider, which plays a scripted
// phone book and logs every call it receives.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/protect/Protect.h"
#include "service/gateway/InternetLink.h"
#include "service/gateway/OpenConnections.h"
#include "service/gateway/RasLink.h"
#include "settings/Settings.h"

namespace {

// The dials' tests watch no transfers.
const OpenConnections kNoConnections;

namespace fs = std::filesystem;

// One call the simulated provider logged: the function and its key=value fields.
struct Call {
  std::string function;
  std::map<std::string, std::string> fields;
  std::string operator[](const std::string& key) const {
    const auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
  }
};

class RasLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qg-ras-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    setenv("QUILLGATE_RAS_LIBRARY", QG_SIM_RAS_LIBRARY, 1);
    setenv("QGRAS_SIM_CONFIG", (dir_ / "sim.conf").c_str(), 1);
    setenv("QGRAS_SIM_LOG", (dir_ / "calls.log").c_str(), 1);
    setenv("QUILLGATE_REGISTRY", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The folder's name and a count make each configuration differ, so the provider starts afresh.
  void Configure(const std::string& lines) {
    std::ofstream(dir_ / "sim.conf") << "# " << dir_.string() << " " << ++configurations_ << "\n" << lines;
    fs::remove(dir_ / "calls.log");
  }

  std::vector<Call> Calls(const std::string& function = "") const {
    std::vector<Call> calls;
    std::ifstream in(dir_ / "calls.log");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      Call call;
      words >> call.function;
      std::string word;
      while (words >> word) {
        const auto eq = word.find('=');
        call.fields[word.substr(0, eq)] = eq == std::string::npos ? "" : word.substr(eq + 1);
      }
      if (function.empty() || call.function == function) {
        calls.push_back(call);
      }
    }
    return calls;
  }

  std::string LogText() const {
    std::ifstream in(dir_ / "calls.log");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
  int configurations_ = 0;
};

TEST_F(RasLinkTest, LineThatNeverAnswersIsTriedRetriesPlusOneTimesEachHungUp) {
  struct Case {
    int retries;
    std::size_t attempts;
  };
  for (const Case c : {Case{3, 4}, Case{0, 1}, Case{-2, 1}}) {
    SCOPED_TRACE("retries " + std::to_string(c.retries));
    Configure("entry never Slow\n");
    HRASCONN connection = 77;
    bool foundUp = true;
    EXPECT_FALSE(DialEntry("Slow", c.retries, "", "", connection, foundUp));
    EXPECT_EQ(connection, 0u);
    EXPECT_FALSE(foundUp);
    const auto dials = Calls("RasDialA");
    const auto hangUps = Calls("RasHangUpA");
    ASSERT_EQ(dials.size(), c.attempts);
    ASSERT_EQ(hangUps.size(), c.attempts);
    for (std::size_t i = 0; i < dials.size(); ++i) {
      EXPECT_EQ(hangUps[i]["handle"], dials[i]["handle"]);
    }
  }
}

TEST_F(RasLinkTest, AnsweringLineIsDialledOnceWithTheEntrysOwnNumberAndCanBeHungUp) {
  Configure("entry answer Office\n");
  HRASCONN connection = 0;
  bool foundUp = true;
  ASSERT_TRUE(DialEntry("Office", 3, "", "", connection, foundUp));
  EXPECT_FALSE(foundUp);
  const auto dials = Calls("RasDialA");
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0]["handle"], std::to_string(connection));
  // The phone book's number is emptied so the entry's own number is dialled.
  EXPECT_EQ(dials[0]["phone"], "");
  EXPECT_TRUE(Calls("RasHangUpA").empty());

  EXPECT_TRUE(IsRasConnected(connection));
  EXPECT_TRUE(HangUpRasConnection(connection));
  const auto hangUps = Calls("RasHangUpA");
  ASSERT_EQ(hangUps.size(), 1u);
  EXPECT_EQ(hangUps[0]["handle"], std::to_string(connection));
  EXPECT_FALSE(IsRasConnected(connection));
}

TEST_F(RasLinkTest, ConnectionMadeByHandIsFoundAndNeitherDialledNorHungUp) {
  Configure("entry connected Manual\n");
  HRASCONN connection = 0;
  bool foundUp = false;
  ASSERT_TRUE(DialEntry("Manual", 3, "user", "pw", connection, foundUp));
  EXPECT_TRUE(foundUp);
  EXPECT_NE(connection, 0u);
  EXPECT_TRUE(IsRasConnected(connection));
  EXPECT_TRUE(Calls("RasDialA").empty());
  EXPECT_TRUE(Calls("RasHangUpA").empty());
}

TEST_F(RasLinkTest, PortAlreadyOpenAfterDialTakesTheConnectionFoundAfterwards) {
  Configure("entry already-open Busy\n");
  HRASCONN connection = 0;
  bool foundUp = false;
  ASSERT_TRUE(DialEntry("Busy", 3, "", "", connection, foundUp));
  EXPECT_TRUE(foundUp);
  const auto dials = Calls("RasDialA");
  ASSERT_EQ(dials.size(), 1u);
  // The handle kept is the one the search found, not the one the dial returned.
  EXPECT_NE(std::to_string(connection), dials[0]["handle"]);
  EXPECT_TRUE(IsRasConnected(connection));
  EXPECT_TRUE(Calls("RasHangUpA").empty());

  // After the dial: its status, then a new search of the connections.
  const auto calls = Calls();
  std::vector<std::string> after;
  bool seenDial = false;
  for (const Call& call : calls) {
    if (seenDial) {
      after.push_back(call.function);
    }
    seenDial = seenDial || call.function == "RasDialA";
  }
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after[0], "RasGetConnectStatusA");
  EXPECT_EQ(after[1], "RasEnumConnectionsA");
}

TEST_F(RasLinkTest, EntryNamesAreMatchedWithCase) {
  Configure("entry connected office\nentry answer Office\n");
  HRASCONN connection = 0;
  bool foundUp = true;
  ASSERT_TRUE(DialEntry("Office", 0, "", "", connection, foundUp));
  EXPECT_FALSE(foundUp) << "the connection of \"office\" was taken for \"Office\"";
  ASSERT_EQ(Calls("RasDialA").size(), 1u);
  EXPECT_EQ(Calls("RasDialA")[0]["entry"], "Office");

  HRASCONN found = 0;
  EXPECT_TRUE(FindEntryConnection("office", found));
  EXPECT_NE(found, connection);
  EXPECT_FALSE(FindEntryConnection("OFFICE", found));
}

TEST_F(RasLinkTest, ProviderReceivesTheClearCredentials) {
  const std::string secret = "s3cr3t pw";
  const std::string protectedForm = ProtectSecret(secret);
  ASSERT_EQ(protectedForm.rfind("qgp1:", 0), 0u);
  struct Case {
    const char* what;
    std::string user;
    std::string stored;
    const char* expectUser;
    const char* expectPassword;
  };
  const Case cases[] = {
      {"stored protected", "alice", protectedForm, "alice", "ok"},
      {"stored in clear", "alice", secret, "alice", "ok"},
      {"wrong password", "alice", "other", "alice", "wrong"},
      // No user name: the credentials saved with the entry are used, whatever the password.
      {"saved credentials", "", "ignored", "saved", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Configure("entry answer Office\npassword " + secret + "\nsaved-user saved\n");
    HRASCONN connection = 0;
    bool foundUp = false;
    ASSERT_TRUE(DialEntry("Office", 0, c.user, UnprotectSecret(c.stored), connection, foundUp));
    const auto dials = Calls("RasDialA");
    ASSERT_EQ(dials.size(), 1u);
    EXPECT_EQ(dials[0]["user"], c.expectUser);
    EXPECT_EQ(dials[0]["password"], c.expectPassword);
    EXPECT_EQ(LogText().find("s3cr3t"), std::string::npos);
  }
}

TEST_F(RasLinkTest, FailedDialsLeaveNoConnectionOpen) {
  struct Case {
    const char* config;
    std::size_t dials;
    std::size_t hangUps;
    const char* reason;  // what the desktop is told
  };
  const Case cases[] = {
      // Not in the phone book: the parameters cannot be read, nothing is dialled.
      {"entry answer Other\n", 0, 0, "the entry cannot be read (error 623)"},
      // A handle that is not connected after the dial is hung up.
      {"entry not-connected Office\n", 1, 1, "not connected after the dial"},
      // Connected but with an error the gateway cannot use: it dialled the line, so it hangs
      // it up rather than leave it open with no owner.
      {"entry error-651 Office\n", 1, 1, "connected with error 651; hung up"},
      {"entry never Office\n", 3, 3, "all 3 dials failed (no answer, error 678)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    Configure(c.config);
    HRASCONN connection = 0;
    bool foundUp = true;
    std::string failure;
    EXPECT_FALSE(DialEntry("Office", 2, "", "", connection, foundUp, &failure));
    EXPECT_EQ(failure, c.reason);
    EXPECT_EQ(connection, 0u);
    EXPECT_FALSE(foundUp);
    EXPECT_EQ(Calls("RasDialA").size(), c.dials);
    EXPECT_EQ(Calls("RasHangUpA").size(), c.hangUps);
    HRASCONN found = 0;
    EXPECT_FALSE(FindEntryConnection("Office", found));
  }
}

TEST_F(RasLinkTest, MoreConnectionsThanTheFirstBlockAreSearchedAfterOneRetry) {
  std::string config;
  for (int i = 1; i <= 12; ++i) {
    config += "entry connected Line" + std::to_string(i) + "\n";
  }
  Configure(config);
  HRASCONN connection = 0;
  ASSERT_TRUE(FindEntryConnection("Line12", connection));
  const auto enums = Calls("RasEnumConnectionsA");
  ASSERT_EQ(enums.size(), 2u);
  EXPECT_EQ(enums[0]["result"], "603");
  EXPECT_EQ(enums[1]["result"], "0");
  EXPECT_EQ(enums[1]["capacity"], "12");

  DWORD count = 0;
  const auto block = EnumRasConnections(count, 10, false);
  EXPECT_EQ(block, nullptr) << "a too-small block is retried only when the flag allows it";
}

TEST_F(RasLinkTest, MissingLibraryFailsEveryRoutineAndIsNotLoadedLater) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a fresh process, so the first load attempt is this one.
  EXPECT_EXIT(
      {
        setenv("QUILLGATE_RAS_LIBRARY", (dir_ / "missing.so").c_str(), 1);
        HRASCONN connection = 0;
        bool foundUp = false;
        int failures = 0;
        failures += DialEntry("Office", 0, "", "", connection, foundUp) ? 0 : 1;
        failures += FindEntryConnection("Office", connection) ? 0 : 1;
        failures += GetRasFunction(5662) == nullptr ? 1 : 0;
        failures += HangUpRasConnection(5) ? 0 : 1;
        setenv("QUILLGATE_RAS_LIBRARY", QG_SIM_RAS_LIBRARY, 1);
        failures += LoadRasLibrary() ? 0 : 1;
        std::_Exit(failures);
      },
      ::testing::ExitedWithCode(5), "");
}

// The link's published part follows a dial: dialling while the dial blocks, then up with the
// entry, or down with the failed dial counted and its reason.
TEST_F(RasLinkTest, LinkStatusFollowsTheDial) {
  WriteProfileInt("Connection", "connectionType", 1);
  WriteProfileString("Host", "dialUpService", "Office");
  WriteProfileInt("Host", "dialUpRetries", 0);
  struct Case {
    const char* config;
    bool up;
    LinkState after;
    std::uint32_t failures;
    const char* reason;
  };
  const Case cases[] = {
      {"entry answer Office\n", true, LinkState::Up, 0, ""},
      {"entry never Office\n", false, LinkState::Down, 1, "the dial failed (no answer, error 678)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    Configure(c.config);
    InternetLink link([] { return std::size_t{0}; }, kNoConnections);
    std::vector<LinkStatus> seen;
    link.SetStatusSink([&] { seen.push_back(link.Status()); });
    EXPECT_EQ(link.ConnectOnDemand(), c.up);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].link, LinkState::Dialling);
    EXPECT_EQ(seen[0].entry, "Office");
    EXPECT_EQ(seen[1].link, c.after);
    EXPECT_EQ(seen[1].entry, "Office");
    EXPECT_EQ(seen[1].dialFailures, c.failures);
    EXPECT_EQ(seen[1].failure, c.reason);
    EXPECT_GE(seen[1].since, seen[0].since);
    link.HangUpLink();
  }
}

}  // namespace

// The dial runs on the link's own thread: the caller that starts it does not wait for it, the
// link says "dialling" meanwhile, a request with a short limit gives up while the dial goes on,
// and every request that comes during it joins that one dial, whose end wakes them all.
TEST_F(RasLinkTest, DialRunsOffTheCallerAndRequestsJoinIt) {
  WriteProfileInt("Connection", "connectionType", 1);
  WriteProfileString("Host", "dialUpService", "Office");
  WriteProfileInt("Host", "dialUpRetries", 0);
  const fs::path answer = dir_ / "answer";
  Configure("entry answer Office\ndial-until " + answer.string() + "\n");
  InternetLink link([] { return std::size_t{0}; }, kNoConnections);

  EXPECT_FALSE(link.ConnectOnDemand(0)) << "a request that only starts the dial does not wait";
  EXPECT_TRUE(link.IsDialling());
  EXPECT_EQ(link.Status().link, LinkState::Dialling);
  EXPECT_EQ(link.Status().entry, "Office");
  EXPECT_FALSE(link.ConnectOnDemand(20)) << "a request whose limit passes gets the link as it is";
  EXPECT_TRUE(link.IsDialling()) << "and the dial goes on";

  std::vector<std::thread> waiting;
  std::atomic<int> up{0};
  for (int i = 0; i < 3; ++i) waiting.emplace_back([&] { up += link.ConnectOnDemand() ? 1 : 0; });
  std::ofstream(answer.string()) << "\n";
  for (std::thread& t : waiting) t.join();
  EXPECT_EQ(up.load(), 3);
  EXPECT_TRUE(link.IsUp());
  EXPECT_FALSE(link.IsDialling());
  EXPECT_EQ(Calls("RasDialA").size(), 1u) << "one dial for every request that came during it";
  EXPECT_EQ(link.Dials(), 1u);
  EXPECT_EQ(link.FailedDials(), 0u);
  EXPECT_EQ(link.Status().link, LinkState::Up);
}

// The link's own record counts the dials by their result; a request that finds no entry to dial
// counts no dial. A stopped link ends the waits at once and dials no more.
TEST_F(RasLinkTest, DialsAreCountedByTheLinkAndStopEndsTheWaits) {
  WriteProfileInt("Connection", "connectionType", 1);
  WriteProfileInt("Host", "dialUpRetries", 1);
  Configure("entry never Office\nentry answer Home\n");
  InternetLink link([] { return std::size_t{0}; }, kNoConnections);
  EXPECT_FALSE(link.ConnectOnDemand()) << "no entry set";
  WriteProfileString("Host", "dialUpService", "Office");
  EXPECT_FALSE(link.ConnectOnDemand());
  EXPECT_FALSE(link.ConnectOnDemand());
  WriteProfileString("Host", "dialUpService", "Home");
  EXPECT_TRUE(link.ConnectOnDemand());
  EXPECT_EQ(link.Dials(), 3u);
  EXPECT_EQ(link.FailedDials(), 2u);
  EXPECT_EQ(Calls("RasDialA").size(), 5u) << "two attempts for each failed dial, one for the good one";

  link.HangUpLink();
  link.WaitForLinkThread();
  ASSERT_EQ(Calls("RasHangUpA").size(), 5u) << "the failed attempts' handles, then the link";
  EXPECT_EQ(Calls("RasHangUpA").back()["handle"], Calls("RasDialA").back()["handle"]);

  const fs::path answer = dir_ / "answer";
  Configure("entry answer Office\ndial-until " + answer.string() + "\n");
  WriteProfileString("Host", "dialUpService", "Office");
  ASSERT_TRUE(link.DropLink());
  EXPECT_FALSE(link.ConnectOnDemand(0));
  std::thread waiter([&] { EXPECT_FALSE(link.ConnectOnDemand()); });
  // Once the dial has read the entry it is under way; a stop before that would not begin it.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (Calls("RasGetEntryDialParamsA").empty() && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  link.Stop();
  waiter.join();
  std::ofstream(answer.string()) << "\n";
  link.WaitForLinkThread();
  EXPECT_TRUE(link.IsUp()) << "the dial under way was let end";
  ASSERT_TRUE(link.DropLink());
  EXPECT_FALSE(link.ConnectOnDemand()) << "a stopped link dials no more";
  EXPECT_EQ(Calls("RasDialA").size(), 1u);
}
