// Machine time accounts, their stored form, the access decision and the special requests.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "access/AccessList.h"
#include "service/wwwsocket/RequestHead.h"
#include "settings/Settings.h"
#include "tests/unit/gateway/GatewayTestSupport.h"

namespace {

class Machines : public GatewayTest {
 protected:
  MachineInfo Record(const std::string& address) {
    MachineInfo record;
    EXPECT_TRUE(Gateway().FindMachine(address, record)) << address;
    return record;
  }
  static std::int64_t StoredTime(const std::string& name) {
    std::string block;
    if (!GetProfileBinary("Clients", name, block) || block.size() != 4) return -1;
    std::uint32_t seconds = 0;
    for (int i = 0; i < 4; ++i) seconds |= static_cast<std::uint32_t>(static_cast<unsigned char>(block[i])) << (8 * i);
    return static_cast<std::int32_t>(seconds);
  }
  static void AllowOnly(const char* from, const char* to) {
    AccessList list;
    auto range = std::make_unique<IPRange>();
    ParseDottedAddress(from, range->from);
    ParseDottedAddress(to, range->to);
    range->always = 1;
    list.push_back(std::move(range));
    ASSERT_TRUE(SaveAccessList(list, 0));
  }
};

TEST_F(Machines, NeverConstantsAreLocalCalendarTimes) {
  const Time never = NeverExpires();
  EXPECT_EQ(never.GetYear(), 2036);
  EXPECT_EQ(never.GetMonth(), 12);
  EXPECT_EQ(never.GetDay(), 31);
  EXPECT_EQ(never.GetHour(), 23);
  EXPECT_EQ(never.GetMinute(), 59);
  EXPECT_EQ(never.GetSecond(), 0);
  const Time activated = NeverActivated();
  EXPECT_EQ(activated.GetYear(), 1971);
  EXPECT_EQ(activated.GetMonth(), 1);
  EXPECT_EQ(activated.GetDay(), 1);
  EXPECT_EQ(activated.GetHour(), 0);
  EXPECT_EQ(activated.GetMinute(), 0);
}

// A machine never seen before, with allowAll 1, is allowed and its record is saved at once (by the
// account writer).
TEST_F(Machines, NewMachineIsUnlimitedAndSavedAtOnce) {
  EXPECT_TRUE(Gateway().IsAllowed("10.0.0.7"));
  const MachineInfo record = Record("10.0.0.7");
  EXPECT_EQ(record.expiry, NeverExpires());
  EXPECT_EQ(record.timeActivated, NeverActivated());
  Parts().Writer().Flush();
  EXPECT_EQ(GetProfileInt("Clients", "address", -1), 1);
  EXPECT_EQ(GetProfileString("Clients", "Address0", ""), "10.0.0.7");
  EXPECT_EQ(StoredTime("Expiry0"), NeverExpires().GetTime());
  EXPECT_EQ(StoredTime("TimeActivated0"), NeverActivated().GetTime());
  EXPECT_EQ(Gateway().ListMachines(), "10.0.0.7\r\n");
}

TEST_F(Machines, OutsideEveryRangeIsRefusedWithoutRecord) {
  AllowOnly("192.168.1.1", "192.168.1.50");
  EXPECT_FALSE(Gateway().IsAllowed("192.168.1.51"));
  MachineInfo record;
  EXPECT_FALSE(Gateway().FindMachine("192.168.1.51", record));
  Parts().Writer().Flush();
  EXPECT_EQ(GetProfileInt("Clients", "address", -1), -1);
  EXPECT_EQ(Gateway().ListMachines(), "");

  EXPECT_TRUE(Gateway().IsAllowed("192.168.1.50"));
  EXPECT_EQ(Gateway().ListMachines(), "192.168.1.50\r\n");
}

// Allow-all admits the workgroup's own network; any other source needs a range, and is refused
// without getting an account.
TEST_F(Machines, AllowAllAdmitsTheLocalNetworkAndRangesTheRest) {
  const struct {
    const char* address;
    bool admitted;
  } cases[] = {{"127.0.0.1", true},    {"10.1.2.3", true},    {"172.20.1.1", true},
               {"192.168.5.5", true},  {"169.254.3.3", true}, {"100.64.1.1", true},
               {"203.0.113.7", false}, {"8.8.8.8", false},    {"172.32.0.1", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(Gateway().IsAllowed(c.address), c.admitted) << c.address;
    MachineInfo record;
    EXPECT_EQ(Gateway().FindMachine(c.address, record), c.admitted) << c.address;
  }
  // A range stored beside allow-all admits a source beyond the network.
  AccessList list;
  auto range = std::make_unique<IPRange>();
  ParseDottedAddress("203.0.113.0", range->from);
  ParseDottedAddress("203.0.113.255", range->to);
  list.push_back(std::move(range));
  ASSERT_TRUE(SaveAccessList(list, 1));
  EXPECT_TRUE(Gateway().IsAllowed("203.0.113.7"));
  EXPECT_FALSE(Gateway().IsAllowed("8.8.8.8"));
}

TEST_F(Machines, AllowAllZeroWithoutRangesRefusesEveryone) {
  ASSERT_TRUE(SaveAccessList({}, 0));
  EXPECT_FALSE(Gateway().IsAllowed("127.0.0.1"));
  EXPECT_EQ(Gateway().ListMachines(), "");
}

// An expiry equal to the current second refuses; one second later admits.
TEST_F(Machines, ExpiryIsExclusive) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    WaitForFreshSecond();
    const std::int64_t now = Now();
    Gateway().Accounts().SetExpiry("10.0.0.1", Time(now));
    Gateway().Accounts().SetExpiry("10.0.0.2", Time(now + 1));
    const bool atNow = Gateway().IsAllowed("10.0.0.1");
    const bool justAfter = Gateway().IsAllowed("10.0.0.2");
    if (Now() != now) continue;
    EXPECT_FALSE(atNow);
    EXPECT_TRUE(justAfter);
    return;
  }
  FAIL() << "could not run within one second";
}

// The states of an account as SetExpiry moves it.
TEST_F(Machines, SetExpiryStates) {
  const std::int64_t before = Now();
  const Time future(before + 3600);
  ASSERT_TRUE(Gateway().Accounts().SetExpiry("10.0.0.9", future));  // a new machine: created, account starts now
  MachineInfo record = Record("10.0.0.9");
  EXPECT_EQ(record.expiry, future);
  EXPECT_GE(record.timeActivated.GetTime(), before);
  EXPECT_LE(record.timeActivated.GetTime(), Now());
  EXPECT_TRUE(Gateway().IsAllowed("10.0.0.9"));
  const Time started = record.timeActivated;

  const Time later(before + 7200);
  ASSERT_TRUE(Gateway().Accounts().SetExpiry("10.0.0.9", later));  // a running account keeps its start
  record = Record("10.0.0.9");
  EXPECT_EQ(record.expiry, later);
  EXPECT_EQ(record.timeActivated, started);

  ASSERT_TRUE(Gateway().Accounts().SetExpiry("10.0.0.9", Time(before - 10)));  // expired
  EXPECT_FALSE(Gateway().IsAllowed("10.0.0.9"));
  EXPECT_EQ(Record("10.0.0.9").timeActivated, started);

  ASSERT_TRUE(Gateway().Accounts().SetExpiry("10.0.0.9", NeverActivated()));  // cleared
  record = Record("10.0.0.9");
  EXPECT_EQ(record.expiry, NeverActivated());
  EXPECT_EQ(record.timeActivated, NeverActivated());
  EXPECT_FALSE(Gateway().IsAllowed("10.0.0.9"));

  // Every change is saved.
  EXPECT_EQ(GetProfileInt("Clients", "address", -1), 1);
  EXPECT_EQ(StoredTime("Expiry0"), NeverActivated().GetTime());
  EXPECT_EQ(StoredTime("TimeActivated0"), NeverActivated().GetTime());
}

// A load reads the indices from the highest down; the save that follows reverses them.
TEST_F(Machines, LoadAndSaveReverseTheIndexOrder) {
  const Time expiries[] = {Time(2000000000), Time(2000000100), Time(2000000200)};
  WriteProfileInt("Clients", "address", 3);
  for (int n = 0; n < 3; ++n) {
    WriteProfileString("Clients", "Address" + std::to_string(n), "10.0.0." + std::to_string(n));
    WriteTimeBlock("Expiry" + std::to_string(n), expiries[n]);
    WriteTimeBlock("TimeActivated" + std::to_string(n), Time(1000000000 + n));
  }
  EXPECT_EQ(Gateway().ListMachines(), "10.0.0.2\r\n10.0.0.1\r\n10.0.0.0\r\n");
  DestroyGateway();

  EXPECT_EQ(GetProfileInt("Clients", "address", -1), 3);
  for (int n = 0; n < 3; ++n) {
    const int original = 2 - n;
    const std::string index = std::to_string(n);
    EXPECT_EQ(GetProfileString("Clients", "Address" + index, ""), "10.0.0." + std::to_string(original));
    EXPECT_EQ(StoredTime("Expiry" + index), expiries[original].GetTime());
    EXPECT_EQ(StoredTime("TimeActivated" + index), 1000000000 + original);
  }
}

// While the gateway runs its records are the truth: a save that finds the records changed
// underneath it (an edited address or time, an import of an older copy) writes them all again,
// whether it saves a change of its own or nothing, so no machine loses its account at the next
// start. Values beyond the count stay, ignored.
TEST_F(Machines, ASaveWritesAgainWhatOthersChangedUnderIt) {
  const struct {
    const char* name;
    bool giveAnother;  // the next save carries a change of the gateway's own
  } cases[] = {{"with a change of its own", true}, {"with nothing of its own", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DestroyGateway();
    WriteProfileInt("Clients", "address", 2);
    for (int n = 0; n < 2; ++n) {
      WriteProfileString("Clients", "Address" + std::to_string(n), "10.9.0." + std::to_string(n));
      WriteTimeBlock("Expiry" + std::to_string(n), Time(2000000000 + n));
    }
    ASSERT_TRUE(Gateway().Accounts().SetExpiry("10.9.0.1", Time(2100000000)));  // the first save: all, reversed
    ASSERT_EQ(GetProfileString("Clients", "Address1", ""), "10.9.0.0");

    // Another program edits a record's address and another's time, and leaves a value beyond
    // the count.
    WriteProfileString("Clients", "Address1", "10.9.9.9");
    WriteTimeBlock("Expiry0", Time(1234567890));
    WriteProfileString("Clients", "Address9", "marker");
    if (c.giveAnother) {
      ASSERT_TRUE(Gateway().Accounts().SetExpiry("10.9.0.5", Time(2100000500)));
    } else {
      DestroyGateway();  // the last save, with nothing changed since the one before
    }
    EXPECT_EQ(GetProfileString("Clients", "Address0", ""), "10.9.0.1");
    EXPECT_EQ(StoredTime("Expiry0"), 2100000000);
    EXPECT_EQ(GetProfileString("Clients", "Address1", ""), "10.9.0.0");
    EXPECT_EQ(StoredTime("Expiry1"), 2000000000);
    EXPECT_EQ(GetProfileInt("Clients", "address", -1), c.giveAnother ? 3 : 2);
    EXPECT_EQ(GetProfileString("Clients", "Address9", ""), "marker");

    // And the next start has every machine.
    DestroyGateway();
    const std::string list = Gateway().ListMachines();
    EXPECT_NE(list.find("10.9.0.0\r\n"), std::string::npos) << list;
    EXPECT_NE(list.find("10.9.0.1\r\n"), std::string::npos) << list;
    EXPECT_EQ(list.find("10.9.9.9"), std::string::npos) << list;
  }
}

// Missing or short time blocks give the never constants; an empty address is skipped, and
// values beyond the count are ignored.
TEST_F(Machines, LoadFallsBackForMissingValues) {
  WriteProfileInt("Clients", "address", 3);
  WriteProfileString("Clients", "Address0", "10.0.0.10");
  WriteProfileBinary("Clients", "Expiry0", std::string("\x01\x02\x03", 3));
  WriteProfileString("Clients", "Address1", "");
  WriteTimeBlock("Expiry1", Time(2000000000));
  WriteProfileString("Clients", "Address2", "10.0.0.12");
  WriteTimeBlock("Expiry2", Time(2000000000));
  WriteProfileString("Clients", "Address3", "10.0.0.13");

  EXPECT_EQ(Gateway().ListMachines(), "10.0.0.12\r\n10.0.0.10\r\n");
  MachineInfo record = Record("10.0.0.10");
  EXPECT_EQ(record.expiry, NeverExpires());
  EXPECT_EQ(record.timeActivated, NeverActivated());
  record = Record("10.0.0.12");
  EXPECT_EQ(record.expiry, Time(2000000000));
  EXPECT_EQ(record.timeActivated, NeverActivated());
}

// Browser threads decide and read accounts while the administration side gives time: no record
// is lost, and the saved section holds every one of them.
TEST_F(Machines, ConcurrentDecisionsAndChangesKeepEveryRecord) {
  GatewayServer& gateway = Gateway();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 10;
  const Time future(Now() + 3600);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&gateway, t, future] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string address = "10.1." + std::to_string(t) + "." + std::to_string(i);
        if (i % 2 == 0) {
          gateway.IsAllowed(address);
        } else {
          gateway.Accounts().SetExpiry(address, future);
        }
        MachineInfo record;
        gateway.FindMachine(address, record);
        gateway.ListMachines();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  Parts().Writer().Flush();

  const std::string list = gateway.ListMachines();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      const std::string address = "10.1." + std::to_string(t) + "." + std::to_string(i);
      EXPECT_NE(list.find(address + "\r\n"), std::string::npos) << address;
      EXPECT_EQ(Record(address).expiry, i % 2 == 0 ? NeverExpires() : future) << address;
    }
  }
  EXPECT_EQ(GetProfileInt("Clients", "address", -1), kThreads * kPerThread);
}

// Known machines are decided on many threads while new machines grow the records (moving them
// in memory) and one machine's time is taken and given back: every decision of a known machine
// stands, and each change of the expiry decides the machine's next admission.
TEST_F(Machines, KnownMachinesAreDecidedWhileRecordsAreAddedAndChanged) {
  GatewayServer& gateway = Gateway();
  constexpr int kKnown = 8;
  for (int n = 0; n < kKnown; ++n) ASSERT_TRUE(gateway.IsAllowed("10.2.0." + std::to_string(n)));
  std::atomic<bool> done{false};
  std::atomic<int> refused{0};
  std::vector<std::thread> browsers;
  for (int t = 0; t < 4; ++t) {
    browsers.emplace_back([&gateway, &done, &refused, t] {
      for (int i = 0; !done.load(); ++i) {
        const std::string address = "10.2.0." + std::to_string((t + i) % kKnown);
        gateway.Accounts().Ensure(address);
        if (!gateway.IsAllowed(address)) refused.fetch_add(1);
      }
    });
  }
  std::thread arrivals([&gateway] {
    for (int n = 0; n < 200; ++n)
      gateway.Accounts().Ensure("10.3." + std::to_string(n / 100) + "." + std::to_string(n % 100));
  });
  const std::string changing = "10.2.1.1";
  for (int round = 0; round < 20; ++round) {
    const bool open = round % 2 == 0;
    ASSERT_TRUE(gateway.Accounts().SetExpiry(changing, Time(Now() + (open ? 3600 : -3600))));
    EXPECT_EQ(gateway.IsAllowed(changing), open) << "round " << round;
  }
  arrivals.join();
  done.store(true);
  for (auto& thread : browsers) thread.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(gateway.Accounts().Count(), static_cast<std::size_t>(kKnown + 1 + 200));
}

// A commit waits for the registry while another program holds its write lock (up to the busy
// timeout). Admission meanwhile reads memory only: a known machine and a new one are decided while
// the lock is held, and a GIVE is told its result only once its commit has ended.
TEST_F(Machines, AdmissionDoesNotWaitBehindACommit) {
  GatewayServer& gateway = Gateway();
  ASSERT_TRUE(gateway.IsAllowed("10.0.0.1"));
  Parts().Writer().Flush();
  std::promise<void> holding;
  std::promise<void> release;
  bool waitedInVain = false;
  // Stands for another program: a write transaction of its own, on another connection.
  std::thread other([&] {
    ProfileTransaction held;
    EXPECT_TRUE(WriteProfileInt("Elsewhere", "value", 1));
    holding.set_value();
    waitedInVain = release.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::timeout;
  });
  holding.get_future().wait();
  std::promise<bool> given;
  std::future<bool> answer = given.get_future();
  gateway.SetExpiry("10.0.0.2", Time(Now() + 3600), [&given](bool saved) { given.set_value(saved); });
  const bool known = gateway.IsAllowed("10.0.0.1");
  const bool fresh = gateway.IsAllowed("10.0.0.3");
  const bool answeredWhileHeld = answer.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready;
  release.set_value();
  other.join();
  EXPECT_TRUE(known);
  EXPECT_TRUE(fresh);
  EXPECT_FALSE(waitedInVain) << "an admission waited for the commit";
  EXPECT_FALSE(answeredWhileHeld) << "the GIVE was answered before its commit";
  EXPECT_TRUE(answer.get());
  Parts().Writer().Flush();
  std::set<std::string> stored;
  for (int n = 0; n < GetProfileInt("Clients", "address", 0); ++n) {
    stored.insert(GetProfileString("Clients", "Address" + std::to_string(n), ""));
  }
  EXPECT_EQ(stored, (std::set<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
}

TEST_F(Machines, TheStartStoresTheDefaultRate) {
  Gateway();
  Parts().Writer().Flush();
  std::string block;
  ASSERT_TRUE(GetProfileBinary("Machines", "hourlyRate", block));
  EXPECT_EQ(ReadRate("Machines", "hourlyRate", 0.0, false), 5.0);
}

struct SpecialCase {
  const char* name;
  const char* request;
  const char* file;  // nullptr: no match
};

void PrintTo(const SpecialCase& c, std::ostream* os) { *os << c.name; }

class SpecialRequest : public GatewayTest, public ::testing::WithParamInterface<SpecialCase> {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    const char* const table[][2] = {{"dup", "/pages/dup-first.htm"},
                                    {"intranet", "/pages/intranet.htm"},
                                    {"portal:8080", "/pages/portal.htm"},
                                    {"dup", "/pages/dup-last.htm"},
                                    {"", "/pages/empty.htm"}};
    WriteProfileInt("SpecialRequests", "entries", static_cast<std::int32_t>(std::size(table)));
    for (std::size_t i = 0; i < std::size(table); ++i) {
      WriteProfileString("SpecialRequests", "request" + std::to_string(i), table[i][0]);
      WriteProfileString("SpecialRequests", "responseFile" + std::to_string(i), table[i][1]);
    }
  }
};

// The host a request names for the table, from its parsed head; none for a head that does not
// parse.
std::string SpecialHostOf(std::string_view request) {
  RequestHead head;
  return ParseRequestHead(request, head) ? std::string(SpecialRequestHost(head)) : std::string();
}

TEST_P(SpecialRequest, MatchesHostOfAbsoluteGet) {
  std::string file = "unchanged";
  const bool found = Gateway().FindSpecialRequest(SpecialHostOf(GetParam().request), file);
  EXPECT_EQ(found, GetParam().file != nullptr);
  EXPECT_EQ(file, GetParam().file != nullptr ? GetParam().file : "unchanged");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpecialRequest,
    ::testing::Values(SpecialCase{"LowerGetUpperUrl", "get HTTP://INTRANET/x HTTP/1.0\r\n\r\n", "/pages/intranet.htm"},
                      SpecialCase{"TwoSpacesIsNoRequest", "GET  http://intranet/x HTTP/1.0\r\n\r\n", nullptr},
                      SpecialCase{"UserinfoIsRefused", "GET http://u:p@intranet/ HTTP/1.0\r\n\r\n", nullptr},
                      SpecialCase{"TrailingDotNamesTheSameHost", "GET http://intranet./x HTTP/1.0\r\n\r\n",
                                  "/pages/intranet.htm"},
                      SpecialCase{"TwoTrailingDotsDoNot", "GET http://intranet../x HTTP/1.0\r\n\r\n", nullptr},
                      SpecialCase{"PortNotInEntry", "GET http://intranet:8080/x HTTP/1.0\r\n\r\n", nullptr},
                      SpecialCase{"PortInEntry", "GET http://portal:8080/ HTTP/1.0\r\n\r\n", "/pages/portal.htm"},
                      SpecialCase{"NoPath", "GET http://intranet HTTP/1.0\r\n\r\n", "/pages/intranet.htm"},
                      SpecialCase{"NotGet", "POST http://intranet/x HTTP/1.0\r\n\r\n", nullptr},
                      SpecialCase{"PathFormWithHostLine", "GET /x HTTP/1.0\r\nHost: intranet\r\n\r\n", nullptr},
                      SpecialCase{"Https", "GET https://intranet/x HTTP/1.0\r\n\r\n", nullptr},
                      SpecialCase{"EmptyHost", "GET http:///x HTTP/1.0\r\n\r\n", nullptr},
                      SpecialCase{"HighestIndexFirst", "GET http://dup/ HTTP/1.0\r\n\r\n", "/pages/dup-last.htm"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GatewayTest, SpecialRequestTableIsReadForEveryRequest) {
  std::string file;
  EXPECT_FALSE(Gateway().FindSpecialRequest("intranet", file));
  WriteProfileInt("SpecialRequests", "entries", 1);
  WriteProfileString("SpecialRequests", "request0", "Intranet");
  WriteProfileString("SpecialRequests", "responseFile0", "/pages/i.htm");
  EXPECT_TRUE(Gateway().FindSpecialRequest("intranet", file));
  EXPECT_EQ(file, "/pages/i.htm");
}

}  // namespace
