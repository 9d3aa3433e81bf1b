// Run-time loading of the Remote Access provider library.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/ras/Ras.h"

namespace {

// The file QUILLGATE_RAS_LIBRARY names, or null when it is unset or empty.
const char* ChosenLibrary() {
  const char* chosen = std::getenv("QUILLGATE_RAS_LIBRARY");
  return chosen != nullptr && *chosen != '\0' ? chosen : nullptr;
}

// The folder of the running program, with its trailing "/"; empty when it cannot be read.
std::string ProgramFolder() {
  std::string path(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) {
    return {};
  }
  path.resize(static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

std::string RasLibraryPath(std::string_view libraryName) {
  if (const char* chosen = ChosenLibrary()) {
    return chosen;
  }
  return ProgramFolder() + std::string(libraryName);
}

HRASLIBRARY LoadRasProvider(std::string_view libraryName) {
  if (libraryName.empty()) {
    return nullptr;
  }
  const std::string path = RasLibraryPath(libraryName);
  // A bare name would go to the loader's search path; only the program's own folder (or the
  // file the environment names) is trusted.
  if (ChosenLibrary() == nullptr && path.find('/') == std::string::npos) {
    return nullptr;
  }
  return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* GetRasProcAddress(HRASLIBRARY library, const std::string& functionName) {
  if (library == nullptr || functionName.empty()) {
    return nullptr;
  }
  return dlsym(library, functionName.c_str());
}
