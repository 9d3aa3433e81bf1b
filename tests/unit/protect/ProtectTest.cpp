/*
 * Seals secrets and opens them again under the key in the temporary registry folder. Each test
 * makes its TempRegistry first, because the key file's path leads into that folder. Text that does
 * not open comes back unchanged, so a failed opening shows as output equal to input, whereas a
 * failed sealing gives an empty string.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/protect/Protect.h"
#include "tests/unit/registry/TempRegistry.h"

namespace {

TEST(Protect, RoundTripThroughTheMachineKey) {
  TempRegistry registry;
  // The last secret is the four bytes a, null, b and 0xff; without the explicit length it would
  // end at the null.
  for (const std::string& clear : {std::string("dial-up password"), std::string(), std::string("a\0b\xff", 4)}) {
    const std::string stored = ProtectSecret(clear);
    ASSERT_EQ(stored.rfind("qgp1:", 0), 0u) << stored;
    // An empty string is found at position 0 of any text, so it cannot be searched for.
    if (!clear.empty()) {
      EXPECT_EQ(stored.find(clear), std::string::npos);
    }
    EXPECT_NE(ProtectSecret(clear), stored) << "each sealing uses a fresh nonce";
    EXPECT_EQ(UnprotectSecret(stored), clear);
  }
  const std::string key = registry.Folder() + "/machine.key";
  EXPECT_EQ(MachineKeyFile(), key);
  struct stat st {};
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_size, 32);
}

TEST(Protect, TextThatDoesNotOpenIsTheClearPassword) {
  TempRegistry registry;
  const std::string sealed = ProtectSecret("secret");
  std::string tampered = sealed;
  // Picks B where an A stood and A otherwise, so the text surely changes while its length stays
  // the same.
  tampered[tampered.size() / 2 + 3] = tampered[tampered.size() / 2 + 3] == 'A' ? 'B' : 'A';
  std::string shortened = sealed.substr(0, 12);
  for (const std::string& stored : {std::string("plain old password"), std::string(""), std::string("qgp1:"),
                                    std::string("qgp1:not base64 !!"), shortened, tampered}) {
    EXPECT_EQ(UnprotectSecret(stored), stored) << stored;
  }
}

TEST(Protect, AnotherMachineKeyDoesNotOpen) {
  TempRegistry registry;
  const std::string sealed = ProtectSecret("secret");
  std::filesystem::remove(MachineKeyFile());
  EXPECT_EQ(UnprotectSecret(sealed), sealed);
  EXPECT_FALSE(std::filesystem::exists(MachineKeyFile())) << "opening never makes a key";
  // This sealing makes a new key, so the last check meets a different key rather than none.
  ASSERT_NE(ProtectSecret("other"), "");
  EXPECT_EQ(UnprotectSecret(sealed), sealed);
}

TEST(Protect, FirstUsesAtOnceAgreeOnOneKey) {
  TempRegistry registry;
  constexpr int kThreads = 8;
  std::vector<std::string> sealed(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread writes only its own element of a vector already at full size, so no lock is
    // needed.
    threads.emplace_back([&sealed, i] { sealed[static_cast<size_t>(i)] = ProtectSecret("pw" + std::to_string(i)); });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i)
    EXPECT_EQ(UnprotectSecret(sealed[static_cast<size_t>(i)]), "pw" + std::to_string(i));
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(registry.Folder())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u) << "no temporary key file is left behind";
}

TEST(Protect, AKeyFileOfTheWrongLengthIsNeitherUsedNorReplaced) {
  TempRegistry registry;
  {
    std::FILE* file = std::fopen(MachineKeyFile().c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fputs("short", file);
    std::fclose(file);
  }
  EXPECT_EQ(ProtectSecret("secret"), "") << "never a clear or weakly sealed secret";
  EXPECT_EQ(std::filesystem::file_size(MachineKeyFile()), 5u);
}

}  // namespace
