/*
 * Checks the file helpers against real files, folders, links and pipes on disk. Each FilesTest
 * case works in a temporary folder of its own, made before the test body and removed with its
 * contents afterwards; PageFileTest adds a served folder and a neighbour holding a file that must
 * stay out of reach. The expected texts start out as a marker such as "old" or "kept", so a case
 * can tell whether the helper replaced, extended or left alone what its caller passed in. Path
 * splitting needs no disk and is tested without the fixture.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/Files.h"

namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place with the unique part, so the pattern has to be a
    // writable string and not a literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "qg-files-XXXXXX").string();
    folder_ = mkdtemp(pattern.data());
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  // Always reuses the same name, so a second call truncates what the first one wrote. The stream
  // is a temporary that is flushed and closed at the end of its statement, before the path is
  // handed out for reading.
  std::string Write(const std::string& bytes) {
    const std::string path = folder_ + "/file";
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string folder_;
};

// Holds no NUL, and its period of 26 does not divide 512: the second block begins at 's' (512 % 26
// = 18), so a repeated or misplaced block would show in a comparison.
std::string Pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

TEST_F(FilesTest, ReadsWholeFilesAcrossBlockBoundaries) {
  // Sizes sit just below, on and just above one 512-byte block, on two blocks, and at 1500, which
  // ends in a partial block of 476 bytes. Size 0 must still clear the "old" text.
  for (const size_t size : {0u, 1u, 511u, 512u, 513u, 1024u, 1500u}) {
    std::string text = "old";
    ASSERT_TRUE(ReadTextFile(Write(Pattern(size)), text)) << size;
    EXPECT_EQ(text, Pattern(size)) << size;
  }
}

TEST_F(FilesTest, EachBlockEndsAtItsFirstNul) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::string block2 = Pattern(100);
  // Lengths are spelled out because a string built from a plain literal would stop at its first
  // NUL. In the second case 3 + 509 bytes fill the first block exactly, so block2 starts on the
  // boundary; in the third the second block opens with a NUL and adds nothing.
  const Case cases[] = {
      {std::string("abc\0def", 7), "abc"},
      // A NUL in the first block cuts only that block; the next block is read whole.
      {std::string("ab\0", 3) + std::string(509, 'x') + block2, "ab" + block2},
      {std::string(512, 'y') + std::string("\0z", 2), std::string(512, 'y')},
  };
  for (const Case& c : cases) {
    std::string text;
    ASSERT_TRUE(ReadTextFile(Write(c.bytes), text));
    EXPECT_EQ(text, c.text);
  }
}

TEST_F(FilesTest, FailuresLeaveTheTextAsTheCallerHadIt) {
  std::string text = "kept";
  EXPECT_FALSE(ReadTextFile(folder_ + "/missing", text));
  EXPECT_EQ(text, "kept");
  EXPECT_FALSE(ReadTextFile(folder_, text)) << "a folder opens but cannot be read";
}

TEST_F(FilesTest, ExistsForFilesAndFolders) {
  EXPECT_TRUE(FileExists(Write("x")));
  EXPECT_TRUE(FileExists(folder_));
  EXPECT_FALSE(FileExists(folder_ + "/missing"));
}

// Pages come only from the folders named: regular files of at most 1 MiB, found without leaving
// the folder. Everything else is refused without waiting on it or reading it whole.
class PageFileTest : public FilesTest {
 protected:
  void SetUp() override {
    // The base class must run first, since it creates folder_, from which both paths are built.
    FilesTest::SetUp();
    pages_ = folder_ + "/pages";
    outside_ = folder_ + "/outside";
    std::filesystem::create_directory(pages_);
    std::filesystem::create_directory(outside_);
    std::ofstream(outside_ + "/secret") << "secret";
  }
  // The folder list includes an empty name on purpose. It is a prefix of any path, yet it must not
  // open the whole disk: /etc/shadow is still expected to be refused below.
  PageRead Read(const std::string& path, std::string& text, std::string& reason) const {
    return ReadPageFile(path, {"", pages_ + "/"}, text, reason);
  }
  std::string pages_;
  std::string outside_;
};

TEST_F(PageFileTest, ReadsARegularFileUpToTheLimit) {
  std::ofstream(pages_ + "/page.htm") << "<p>page</p>";
  // Exactly kMaxPageBytes is still accepted; the refusal test writes one byte more.
  std::ofstream(pages_ + "/full.htm", std::ios::binary) << Pattern(kMaxPageBytes);
  std::filesystem::create_directory(pages_ + "/sub");
  std::ofstream(pages_ + "/sub/in.htm") << "in";
  // A relative link target is resolved from the folder the link lies in, so this one reaches
  // pages/page.htm.
  std::filesystem::create_symlink("../page.htm", pages_ + "/sub/link.htm");
  const std::pair<std::string, std::string> cases[] = {
      {pages_ + "/page.htm", "<p>page</p>"},
      {pages_ + "/full.htm", Pattern(kMaxPageBytes)},
      {pages_ + "/sub/../sub/in.htm", "in"},
      {pages_ + "/sub/link.htm", "<p>page</p>"},  // a link that stays in the folder
  };
  for (const auto& [path, expected] : cases) {
    std::string text = "old";
    std::string reason;
    ASSERT_EQ(Read(path, text, reason), PageRead::kRead) << path << ": " << reason;
    EXPECT_EQ(text, expected) << path;
  }
}

TEST_F(PageFileTest, RefusesAnythingButAPageInTheFolders) {
  std::ofstream(pages_ + "/big.htm", std::ios::binary) << Pattern(kMaxPageBytes + 1);
  std::filesystem::create_directory(pages_ + "/folder");
  std::filesystem::create_symlink(outside_ + "/secret", pages_ + "/absolute-link");
  std::filesystem::create_symlink("../outside/secret", pages_ + "/relative-link");
  std::filesystem::create_symlink("/dev/zero", pages_ + "/zero");
  // A blocking open of a pipe with no writer would never return, so this test would hang if the
  // reader waited on it.
  ASSERT_EQ(mkfifo((pages_ + "/fifo").c_str(), 0600), 0);
  // A second name of a file from anywhere, and the gateway's own files under any folder.
  std::filesystem::create_hard_link(outside_ + "/secret", pages_ + "/hard.htm");
  for (const char* own : {"machine.key", "HKLM.db", "HKCU.db-wal", "HKLM.db-journal", "HKCU.db.bak"})
    std::ofstream(pages_ + "/" + own) << "own";
  // The link has a harmless name, so the refusal has to come from the name of the file it leads
  // to.
  std::filesystem::create_symlink("machine.key", pages_ + "/key.htm");
  struct Case {
    std::string path;
    const char* reason;
  };
  // The reason tells where a path failed. A path that lies outside once its ".." is resolved is
  // "not in a folder", while a link inside that points outside "leads out of" it, which is why
  // /dev/zero appears with both. The folder itself lacks the trailing slash of the served name and
  // so does not count as inside.
  const Case cases[] = {
      {"/etc/shadow", "not in a folder pages are served from"},
      {"/dev/zero", "not in a folder pages are served from"},
      {outside_ + "/secret", "not in a folder pages are served from"},
      {pages_ + "/../outside/secret", "not in a folder pages are served from"},
      {pages_ + "/big.htm", "larger than 1 MiB"},
      {pages_ + "/folder", "not a regular file"},
      {pages_, "not in a folder pages are served from"},
      {pages_ + "/fifo", "not a regular file"},
      {pages_ + "/zero", "leads out of"},
      {pages_ + "/absolute-link", "leads out of"},
      {pages_ + "/relative-link", "leads out of"},
      {pages_ + "/hard.htm", "more than one hard link"},
      {pages_ + "/machine.key", "one of the gateway's own files"},
      {pages_ + "/HKLM.db", "one of the gateway's own files"},
      {pages_ + "/HKCU.db-wal", "one of the gateway's own files"},
      {pages_ + "/HKLM.db-journal", "one of the gateway's own files"},
      {pages_ + "/HKCU.db.bak", "one of the gateway's own files"},
      {pages_ + "/key.htm", "one of the gateway's own files"},
      {"", "no file is named"},
  };
  for (const Case& c : cases) {
    std::string text = "kept";
    std::string reason;
    EXPECT_EQ(Read(c.path, text, reason), PageRead::kRefused) << c.path;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.path << ": " << reason;
    EXPECT_EQ(text, "kept") << c.path;
  }
  std::string text;
  std::string reason;
  // A missing file has a result of its own, so callers can tell it from a refusal.
  EXPECT_EQ(Read(pages_ + "/missing.htm", text, reason), PageRead::kMissing);
}

TEST(SplitPath, SplitsAtTheLaterSeparator) {
  struct Case {
    const char* path;
    const char* directory;
    const char* name;
  };
  // In "a/b\c.txt" the backslash at index 3 comes after the slash at 1, so it splits there and the
  // slash stays in the directory. Without a separator the directory is not touched, which differs
  // from "/NoAccess.htm", where it becomes empty.
  const Case cases[] = {
      {"a/b\\c.txt", "a/b", "c.txt"},        {"a\\b/c.txt", "a\\b", "c.txt"},
      {"/NoAccess.htm", "", "NoAccess.htm"}, {"dir/", "dir", ""},
      {"c.txt", "unchanged", "c.txt"},       {"", "unchanged", ""},
  };
  for (const Case& c : cases) {
    std::string directory = "unchanged";
    std::string name = "old";
    SplitPath(c.path, directory, name);
    EXPECT_EQ(directory, c.directory) << c.path;
    EXPECT_EQ(name, c.name) << c.path;
  }
}

}  // namespace
