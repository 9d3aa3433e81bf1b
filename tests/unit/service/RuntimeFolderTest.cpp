// The runtime folder where the gateway publishes its state, by the first rule that applies.
#include <gtest/gtest.h>

#include "platform/service/RuntimeFolder.h"

namespace {

TEST(RuntimeFolderTest, FirstRuleThatAppliesChoosesTheFolder) {
  struct Case {
    const char* what;
    RuntimeFolderInputs in;
    const char* folder;
  };
  const char* user = "/home/al/.config/quillgate";
  // Each row empties the inputs that won in the rows above it, so it passes only if its own rule
  // comes next in precedence. The true flag outranks the session folder, which is why that folder
  // counts only once the flag is false.
  const Case cases[] = {
      {"named", {"/tmp/rt", "/run/quillgate", "/reg", true, "/run/user/1000", user}, "/tmp/rt"},
      {"systemd's, first of several", {"", "/run/quillgate:/run/other", "/reg", true, "", user}, "/run/quillgate"},
      {"beside a named registry", {"", "", "/reg", true, "/run/user/1000", user}, "/reg"},
      {"the installed gateway's", {"", "", "", true, "/run/user/1000", user}, "/run/quillgate"},
      {"a user's own gateway", {"", "", "", false, "/run/user/1000", user}, "/run/user/1000/quillgate"},
      {"a user's without a session folder", {"", "", "", false, "", user}, user},
  };
  for (const Case& c : cases) {
    // The row's description is printed on failure, which tells the rows apart.
    EXPECT_EQ(ChooseRuntimeFolder(c.in), c.folder) << c.what;
  }
}

}  // namespace
