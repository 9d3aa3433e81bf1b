// A registry of its own for one test: a fresh temporary folder named by QUILLGATE_REGISTRY.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/registry/Registry.h"

class TempRegistry {
 public:
  TempRegistry() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qg-registry-XXXXXX").string();
    folder_ = mkdtemp(pattern.data());
    setenv("QUILLGATE_REGISTRY", folder_.c_str(), 1);
    RegReloadHives();
  }
  ~TempRegistry() {
    RegReloadHives();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  TempRegistry(const TempRegistry&) = delete;
  TempRegistry& operator=(const TempRegistry&) = delete;

  const std::string& Folder() const { return folder_; }

 private:
  std::string folder_;
};
