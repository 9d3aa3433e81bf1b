// Registers the gateway's string table and points the registry and the MIME type list at
// temporary files before anything reads them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "resources/service/ServiceStrings.h"
#include "tests/unit/gateway/GatewayTestSupport.h"

int main(int argc, char** argv) {
  RegisterStringTable(ServiceStringTable());
  const std::filesystem::path& root = TestRoot();
  if (root.empty()) return 1;
  const std::filesystem::path registry = root / "initial";
  std::filesystem::create_directories(registry);
  setenv("QUILLGATE_REGISTRY", registry.c_str(), 1);
  const std::filesystem::path mimeTypes = root / "mime.types";
  {
    std::ofstream file(mimeTypes);
    file << "# test list\n"
            "text/plain\ttxt text\n"
            "text/html\thtml htm\n"
            "application/x-quill qgz\n";
  }
  setenv("QUILLGATE_MIME_TYPES", mimeTypes.c_str(), 1);

  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return result;
}
