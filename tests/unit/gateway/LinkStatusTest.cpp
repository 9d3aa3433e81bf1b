// The published status: its state file read back as written, refused when it does not read,
// told in words, and replaced whole (never rewritten unchanged) in the runtime folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/service/RuntimeFolder.h"
#include "service/gateway/LinkStatus.h"

namespace {

namespace fs = std::filesystem;

LinkStatus Sample() {
  LinkStatus s;
  s.link = LinkState::Up;
  s.since = 1766112000;
  s.entry = "Office DSL";
  s.browsers = 3;
  s.dialFailures = 2;
  s.failure = "the dial failed (no answer, error 678)";
  s.pid = 4242;
  return s;
}

std::string Read(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LinkStatusTest, StateFileReadsBackAsWritten) {
  for (const LinkState state : {LinkState::Down, LinkState::Dialling, LinkState::Up}) {
    LinkStatus s = Sample();
    s.link = state;
    s.paused = state == LinkState::Down;
    const auto back = ParseLinkStatus(FormatLinkStatus(s));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, s);
  }
  // A line break in a name cannot make a line of its own.
  LinkStatus s = Sample();
  s.entry = "Office\nlink=down";
  const auto back = ParseLinkStatus(FormatLinkStatus(s));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->link, LinkState::Up);
  EXPECT_EQ(back->entry, "Office link=down");
}

TEST(LinkStatusTest, StateFileThatDoesNotReadIsRefused) {
  const char* refused[] = {
      "",                           // nothing written yet
      "since=5\nbrowsers=1\n",      // no link line
      "link=sideways\n",            // no such state
      "link=up\nbrowsers=three\n",  // not a number
      "link=up\nbrowsers=-1\n",     // not a count
      "link=up\nsince=12x\n",       // trailing garbage
      "link=up\npaused=yes\n",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseLinkStatus(text).has_value());
  }
  // Lines a later gateway may add are passed over.
  const auto later = ParseLinkStatus("link=dialling\nentry=Office\nuptime=55\n");
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->link, LinkState::Dialling);
}

TEST(LinkStatusTest, DescribedInWords) {
  struct Case {
    LinkState link;
    const char* entry;
    std::uint32_t browsers;
    bool paused;
    const char* words;
  };
  const Case cases[] = {
      {LinkState::Up, "Office DSL", 3, false, "link up (Office DSL), 3 browsers"},
      {LinkState::Up, "", 1, false, "link up, 1 browser"},
      {LinkState::Dialling, "Office DSL", 1, false, "dialling Office DSL, 1 browser"},
      {LinkState::Down, "Office DSL", 0, false, "link down, no browsers"},
      {LinkState::Down, "", 0, true, "paused, link down, no browsers"},
  };
  for (const Case& c : cases) {
    LinkStatus s;
    s.link = c.link;
    s.entry = c.entry;
    s.browsers = c.browsers;
    s.paused = c.paused;
    EXPECT_EQ(DescribeLinkStatus(s), c.words);
  }
}

TEST(LinkStatusTest, PublisherReplacesTheFileOnChangeOnlyAndRemovesItAtTheEnd) {
  std::string pattern = (fs::temp_directory_path() / "qg-status-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path folder = pattern;
  // The folder below an existing one is made for the file.
  const fs::path file = folder / "run" / LinkStatusPublisher::kFileName;
  {
    LinkStatusPublisher publisher(file.string());
    LinkStatus s = Sample();
    publisher.Publish(s);
    ASSERT_EQ(Read(file), FormatLinkStatus(s));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    struct stat first {};
    ASSERT_EQ(stat(file.c_str(), &first), 0);

    publisher.Publish(s);  // the same again: the file is left as it is
    struct stat same {};
    ASSERT_EQ(stat(file.c_str(), &same), 0);
    EXPECT_EQ(same.st_ino, first.st_ino);

    s.browsers = 4;
    publisher.Publish(s);  // a new file renamed over the old one
    struct stat changed {};
    ASSERT_EQ(stat(file.c_str(), &changed), 0);
    EXPECT_NE(changed.st_ino, first.st_ino);
    EXPECT_EQ(ParseLinkStatus(Read(file))->browsers, 4u);
    EXPECT_EQ(publisher.Current(), s);
    EXPECT_FALSE(fs::exists(file.string() + ".new"));
  }
  EXPECT_FALSE(fs::exists(file)) << "a gateway that has ended leaves no state behind";
  fs::remove_all(folder);
}

}  // namespace
