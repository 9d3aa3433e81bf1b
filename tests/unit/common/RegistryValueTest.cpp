/*
 * Checks reading and writing registry values by one path whose last backslash separates key from
 * value name, and the lookup of numbered texts. Reads take a tagged default that is both the
 * fallback and the choice of type, number or string. The registry cases work on a TempRegistry,
 * and the content type case also points an environment variable at its own type list.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "common/RegistryValue.h"
#include "common/ResourceString.h"
#include "tests/unit/registry/TempRegistry.h"

namespace {

TEST(RegistryValue, ReadsAndWritesByValuePath) {
  TempRegistry registry;
  // Nothing is stored yet, so the default comes back.
  EXPECT_EQ(ReadRegistryValue(HKEY_LOCAL_MACHINE, "Soft\\Key\\n", TaggedValue(7)), TaggedValue(7));
  ASSERT_TRUE(WriteRegistryValue(HKEY_LOCAL_MACHINE, "Soft\\Key\\n", TaggedValue(-5)));
  ASSERT_TRUE(WriteRegistryValue(HKEY_LOCAL_MACHINE, "Soft\\Key\\t", TaggedValue(std::string("8080"))));
  ASSERT_TRUE(WriteRegistryValue(HKEY_LOCAL_MACHINE, "Soft\\Key\\empty", TaggedValue(std::string())));

  struct Case {
    const char* path;
    TaggedValue defaultValue;
    TaggedValue expected;
  };
  // The default's type decides how stored bytes are read. The number -5 read as a string gives its
  // four bytes, lowest first: 0xFFFFFFFB becomes fb ff ff ff. The first case also shows that value
  // names ignore case, and an empty stored string wins over the default.
  const Case cases[] = {
      {"Soft\\Key\\N", TaggedValue(0), TaggedValue(-5)},
      {"Soft\\Key\\t", TaggedValue(std::string("d")), TaggedValue(std::string("8080"))},
      {"Soft\\Key\\empty", TaggedValue(std::string("d")), TaggedValue(std::string())},
      {"Soft\\Key\\t", TaggedValue(1), TaggedValue(1)},  // five bytes do not fit a number
      {"Soft\\Key\\n", TaggedValue(std::string("d")), TaggedValue(std::string("\xfb\xff\xff\xff"))},
      {"Soft\\Key\\missing", TaggedValue(3), TaggedValue(3)},
      {"Soft\\Nope\\n", TaggedValue(3), TaggedValue(3)},
      {"NoBackslash", TaggedValue(3), TaggedValue(3)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ReadRegistryValue(HKEY_LOCAL_MACHINE, c.path, c.defaultValue), c.expected) << c.path;
  EXPECT_FALSE(WriteRegistryValue(HKEY_LOCAL_MACHINE, "NoBackslash", TaggedValue(1)));
  // Classes root can be read through this interface but refuses writes.
  EXPECT_FALSE(WriteRegistryValue(HKEY_CLASSES_ROOT, ".txt\\Content Type", TaggedValue(std::string("x"))));
}

TEST(RegistryValue, ContentTypeFromClassesRoot) {
  TempRegistry registry;
  const std::string file = registry.Folder() + "/mime.types";
  std::ofstream(file) << "text/plain txt\n";
  setenv("QUILLGATE_MIME_TYPES", file.c_str(), 1);
  RegReloadHives();
  EXPECT_EQ(ReadRegistryValue(HKEY_CLASSES_ROOT, ".txt\\" + LoadResourceString(1051), TaggedValue(std::string())),
            TaggedValue(std::string("text/plain")));
  EXPECT_EQ(ReadRegistryValue(HKEY_CLASSES_ROOT, ".zzz\\Content Type", TaggedValue(std::string())),
            TaggedValue(std::string()));
  // The environment belongs to the whole process, so the variable is removed and the hives
  // reloaded before other tests run.
  unsetenv("QUILLGATE_MIME_TYPES");
  RegReloadHives();
}

TEST(ResourceString, LooksUpTheServiceTable) {
  // Unknown numbers give an empty text and no error.
  EXPECT_EQ(LoadResourceString(0), "");
  EXPECT_EQ(LoadResourceString(999999), "");
  EXPECT_EQ(LoadResourceString(1046), "HTTP/1.0 200 Document Follows\r\n");
  EXPECT_EQ(LoadResourceString(1057),
            "<HTML><H1>No Access</H1><HR size=\"2\" color=\"#000000\"><BR>You do not have access to browse the "
            "Web.<BR><BR>Please contact your system administrator.</HTML>");
  // Every page shares one frame.
  for (const unsigned id : {1037u, 1042u, 1053u, 1057u, 1058u}) {
    const std::string page = LoadResourceString(id);
    // rfind with position 0 can match only at the very start, which makes it a prefix test.
    EXPECT_EQ(page.rfind("<HTML><H1>", 0), 0u) << id;
    EXPECT_NE(page.find("</H1><HR size=\"2\" color=\"#000000\"><BR>"), std::string::npos) << id;
    EXPECT_EQ(page.substr(page.size() - 7), "</HTML>") << id;
  }
}

}  // namespace
