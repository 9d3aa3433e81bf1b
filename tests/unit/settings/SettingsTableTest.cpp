// The declared settings against the README's settings reference, and the typed reads against a
// registry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "settings/SettingsTable.h"
#include "tests/unit/registry/TempRegistry.h"

namespace {

std::string Trim(std::string text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  // The early return matters: with no character but spaces, first would be npos and substr would
  // throw. Only spaces are trimmed, not tabs.
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::vector<std::string> SplitBy(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  for (;;) {
    const std::size_t cut = text.find(separator, at);
    // Empty pieces are kept, so positions still match columns: "a||b" split by "|" gives "a", ""
    // and "b".
    parts.push_back(Trim(text.substr(at, cut == std::string::npos ? std::string::npos : cut - at)));
    if (cut == std::string::npos) return parts;
    at = cut + separator.size();
  }
}

std::string Unquote(std::string text) {
  // The length check keeps a lone backtick from counting as both the opening and the closing one.
  if (text.size() >= 2 && text.front() == '`' && text.back() == '`') return text.substr(1, text.size() - 2);
  return text;
}

// One setting as the README or the table states it: type and default as the README writes them.
struct Row {
  std::string type;
  std::string defaultText;
};
using Key = std::tuple<std::string, std::string>;  // section, name ("protocol<i>" for a family)

// Reads the reference table line by line into one entry per setting. A row may list several names
// separated by commas, with either one type and default for them all or one for each name.
std::map<Key, Row> ReadmeRows() {
  // Without QG_SOURCE the README is looked for in the current directory. If it cannot be opened,
  // the map stays empty and the test stops on that.
  const char* source = std::getenv("QG_SOURCE");
  std::ifstream readme(std::string(source ? source : ".") + "/README.md");
  std::map<Key, Row> rows;
  std::string line;
  bool inSection = false;
  std::string section;
  while (std::getline(readme, line)) {
    // Each "### " heading switches the flag on or off, so tables under other such headings are
    // skipped.
    if (line.rfind("### ", 0) == 0) inSection = line == "### Settings reference";
    if (!inSection || line.rfind("| ", 0) != 0 || line.rfind("| Section", 0) == 0) continue;
    // The leading bar is dropped, but the closing one yields an empty last piece, so a row of four
    // columns gives the five cells required below.
    std::vector<std::string> cells = SplitBy(line.substr(1), "|");
    if (cells.size() < 5) continue;
    // An empty first cell means the same section as the row above.
    if (!cells[0].empty()) section = Unquote(cells[0]);
    const std::vector<std::string> names = SplitBy(cells[1], ", ");
    std::vector<std::string> types = SplitBy(cells[2], ", ");
    std::vector<std::string> defaults = SplitBy(cells[3], ", ");
    EXPECT_TRUE(types.size() == 1 || types.size() == names.size()) << line;
    EXPECT_TRUE(defaults.size() == 1 || defaults.size() == names.size()) << line;
    for (std::size_t i = 0; i < names.size(); ++i) {
      // A single type or default is shared by all the names: "a, b" with the type "DWORD" gives
      // both of them DWORD.
      const Row row{types[types.size() == 1 ? 0 : i], Unquote(defaults[defaults.size() == 1 ? 0 : i])};
      EXPECT_TRUE(rows.emplace(Key{section, Unquote(names[i])}, row).second) << "listed twice: " << names[i];
    }
  }
  return rows;
}

// Builds the same map from the declarations, spelling types and defaults as the README does, so
// that the two can be compared as text.
std::map<Key, Row> DeclaredRows() {
  std::map<Key, Row> rows;
  for (const SettingInfo& info : kAllSettings) {
    std::string name(info.name);
    // The README writes a family as one name with a placeholder, which is "<n>" in the Clients
    // section and "<i>" elsewhere.
    if (info.numbered) name += info.section == "Clients" ? "<n>" : "<i>";
    Row row;
    switch (info.type) {
      case SettingType::Dword: row = {"DWORD", std::to_string(info.defaultNumber)}; break;
      // An empty default is spelled as two quote characters. Unquote strips backticks only, so the
      // README's side keeps them as well.
      case SettingType::Text: row = {"SZ", info.defaultText.empty() ? "\"\"" : std::string(info.defaultText)}; break;
      case SettingType::Binary: row = {"BINARY", "none"}; break;
      case SettingType::Rate: {
        std::ostringstream rate;
        rate.setf(std::ios::fixed);
        // One fixed decimal, so a rate of 2 would read "2.0" and not "2".
        rate.precision(1);
        rate << info.defaultRate;
        row = {"BINARY (8-byte double)", rate.str()};
        break;
      }
    }
    EXPECT_TRUE(rows.emplace(Key{std::string(info.section), name}, row).second) << "declared twice: " << name;
  }
  return rows;
}

TEST(SettingsTable, TheReadmeListsExactlyTheDeclaredSettingsWithTheirDefaults) {
  const std::map<Key, Row> readme = ReadmeRows();
  const std::map<Key, Row> declared = DeclaredRows();
  // Stops here on an empty map, which would otherwise report every declared setting as
  // undocumented.
  ASSERT_FALSE(readme.empty()) << "no settings reference found in README.md";
  for (const auto& [key, row] : declared) {
    const auto found = readme.find(key);
    if (found == readme.end()) {
      ADD_FAILURE() << std::get<0>(key) << "\\" << std::get<1>(key) << " is declared but not in the README";
      // There is no README row to compare, and found must not be dereferenced.
      continue;
    }
    EXPECT_EQ(found->second.type, row.type) << std::get<0>(key) << "\\" << std::get<1>(key);
    EXPECT_EQ(found->second.defaultText, row.defaultText) << std::get<0>(key) << "\\" << std::get<1>(key);
  }
  // The other direction: the loop above cannot see README rows that have no declaration.
  for (const auto& [key, row] : readme) {
    EXPECT_TRUE(declared.count(key)) << std::get<0>(key) << "\\" << std::get<1>(key)
                                     << " is in the README but not declared";
  }
}

class TypedReadTest : public ::testing::Test {
 protected:
  // The selected store is not part of the fixture and would carry over into the next test, so it
  // goes back to the profile store. The registry folder needs no such step, because each test gets
  // a new fixture.
  void TearDown() override { SelectSettingsStore(SettingsStore::Profile); }
  TempRegistry registry_;
};

// A mode setting follows the selected store, a profile setting stays in the profile store, and a
// number outside the declared range reads as the default.
TEST_F(TypedReadTest, ReadsTheDeclaredStoreAndRange) {
  ASSERT_TRUE(WriteEntryInt("Connection", "ProxyPort", 3128));
  ASSERT_TRUE(WriteProfileInt("Connection", "ProxyPort", 1080));
  // Written only to the store this setting does not use. Both reads below must therefore give 1,
  // before and after the switch.
  ASSERT_TRUE(WriteEntryInt("Access", "allowAll", 0));
  EXPECT_EQ(Read(kProxyPort), 1080);
  EXPECT_EQ(Read(kAllowAll), 1) << "the Entries store's copy is not the access list's";
  SelectSettingsStore(SettingsStore::Entries);
  EXPECT_EQ(Read(kProxyPort), 3128);
  EXPECT_EQ(Read(kAllowAll), 1);

  // Written to both stores, so the 300 below can only be the default and not a value found in the
  // other store.
  ASSERT_TRUE(WriteProfileInt("Host", "timeout", -1));
  ASSERT_TRUE(WriteEntryInt("Host", "timeout", -1));
  EXPECT_EQ(Read(kTimeout), 300);
  // A large value that is still within the range comes back unchanged.
  ASSERT_TRUE(WriteEntryInt("Host", "timeout", 8589934));
  EXPECT_EQ(Read(kTimeout), 8589934);
}

// What the settings program shows: the Entries store's value (the installed service's) before
// the profile store's, whatever the mode; nothing for a value stored nowhere or out of range.
TEST_F(TypedReadTest, StoredValueComesFromTheEntriesStoreFirst) {
  ASSERT_TRUE(WriteEntryInt("Connection", "ProxyPort", 3128));
  ASSERT_TRUE(WriteProfileInt("Connection", "ProxyPort", 1080));
  ASSERT_TRUE(WriteProfileString("Connection", "proxyAddress", "upstream"));
  ASSERT_TRUE(WriteEntryInt("Access", "allowAll", 0));
  // The same -1 that Read turns into the default gives no value here.
  ASSERT_TRUE(WriteEntryInt("Host", "timeout", -1));
  EXPECT_EQ(ReadStored(kProxyPort), 3128);
  EXPECT_EQ(ReadStored(kProxyAddress), "upstream") << "the profile store when the Entries store has none";
  EXPECT_EQ(ReadStored(kUseProxy), std::nullopt);
  EXPECT_EQ(ReadStored(kProxyExceptions), std::nullopt);
  EXPECT_EQ(ReadStored(kAllowAll), std::nullopt) << "a profile setting is not read from the Entries store";
  EXPECT_EQ(ReadStored(kTimeout), std::nullopt) << "out of range, so the gateway would not use it";
  ASSERT_TRUE(WriteEntryString("Connection", "proxyExceptions", ""));
  EXPECT_EQ(ReadStored(kProxyExceptions), "") << "an empty text is stored, not absent";
}

// A family's members by index, written the way a save writes them.
TEST_F(TypedReadTest, NumberedValuesAreReadAndWrittenByIndex) {
  ASSERT_TRUE(Write(kClientAddress, 3, "10.0.0.3"));
  ASSERT_TRUE(Write(kClientExpiry, 3, std::string("\x01\x02\x03\x04", 4)));
  EXPECT_EQ(GetProfileString("Clients", "Address3", ""), "10.0.0.3");
  EXPECT_EQ(Read(kClientAddress, 3), "10.0.0.3");
  // Nothing was written at index 4, so the empty default comes back and not a neighbour's value.
  EXPECT_EQ(Read(kClientAddress, 4), "");
  std::string bytes;
  EXPECT_TRUE(Read(kClientExpiry, 3, bytes));
  EXPECT_EQ(bytes, std::string("\x01\x02\x03\x04", 4));
  // A binary read has no default to fall back on; it returns false when nothing is stored at that
  // index.
  EXPECT_FALSE(Read(kClientTimeActivated, 3, bytes));
  // A mode setting is saved to both stores.
  ASSERT_TRUE(Write(kPortProtocol, 0, "news:"));
  EXPECT_EQ(ReadEntryString("Ports", "protocol0", ""), "news:");
  EXPECT_EQ(GetProfileString("Ports", "protocol0", ""), "news:");
}

}  // namespace
