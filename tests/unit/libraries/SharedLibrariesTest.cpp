// The shared libraries at work in a program without sockets, as the settings program uses them:
// its own string table, the access list through the profile store, Remote Access by string id.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "access/AccessList.h"
#include "common/ResourceString.h"
#include "platform/ras/RasBinding.h"
#include "resources/StringTable.h"
#include "settings/Settings.h"
#include "tests/unit/registry/TempRegistry.h"

namespace {

constexpr unsigned kTitleId = 1001;
constexpr ResourceStringEntry kProgramStrings[] = {
    {kTitleId, "Quillgate Administrator"},
    {RasString::kLibrary, "libqgras.so"},
    {RasString::kDial, "RasDialA"},
};

TEST(SharedLibraries, ServeAProgramWithItsOwnTable) {
  RegisterStringTable(kProgramStrings);
  EXPECT_EQ(LoadResourceString(kTitleId), "Quillgate Administrator");
  EXPECT_EQ(LoadResourceString(ServiceString::kNoAccessPage), "") << "not the gateway's table";

  TempRegistry registry;
  AccessList list;
  auto range = std::make_unique<IPRange>();
  ParseDottedAddress("10.0.0.1", range->from);
  ParseDottedAddress("10.0.0.9", range->to);
  list.push_back(std::move(range));
  ASSERT_TRUE(SaveAccessList(list, 0));
  AccessList loaded;
  int allowAll = 1;
  LoadAccessList(loaded, allowAll);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(allowAll, 0);
  EXPECT_EQ(loaded.front()->Format(), "10.0.0.1 - 10.0.0.9");
  EXPECT_EQ(SelectedSettingsStore(), SettingsStore::Profile) << "nothing selected: the profile store";

  // The provider is found by string id, and its other functions by name.
  setenv("QUILLGATE_RAS_LIBRARY", QG_SIM_RAS_LIBRARY, 1);
  const std::string config = registry.Folder() + "/sim.conf";
  std::ofstream(config) << "entry ok Office\n";
  setenv("QGRAS_SIM_CONFIG", config.c_str(), 1);
  setenv("QGRAS_SIM_LOG", (registry.Folder() + "/calls.log").c_str(), 1);
  ASSERT_TRUE(LoadRasLibrary());
  EXPECT_NE(GetRasFunction(RasString::kDial), nullptr);
  EXPECT_EQ(GetRasFunction(RasString::kHangUp), nullptr) << "no name for it in this table";
  const auto enumEntries = reinterpret_cast<RasEnumEntriesAFn>(GetRasFunctionNamed("RasEnumEntriesA"));
  ASSERT_NE(enumEntries, nullptr);
  RASENTRYNAMEA entries[4] = {};
  entries[0].dwSize = sizeof(RASENTRYNAMEA);
  DWORD bytes = sizeof entries;
  DWORD count = 0;
  ASSERT_EQ(enumEntries(nullptr, nullptr, entries, &bytes, &count), 0u);
  ASSERT_EQ(count, 1u);
  EXPECT_STREQ(entries[0].szEntryName, "Office");
}

}  // namespace
