#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/Files.h"

namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qg-files-XXXXXX").string();
    folder_ = mkdtemp(pattern.data());
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string Write(const std::string& bytes) {
    const std::string path = folder_ + "/file";
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string folder_;
};

std::string Pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

TEST_F(FilesTest, ReadsWholeFilesAcrossBlockBoundaries) {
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

TEST(SplitPath, SplitsAtTheLaterSeparator) {
  struct Case {
    const char* path;
    const char* directory;
    const char* name;
  };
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
