#include "platform/ras/RasBinding.h"

#include <mutex>
#include <string>

#include "resources/StringTable.h"

namespace {

// The library stays loaded for the life of the process; a failed load is never repeated.
std::mutex loadLock;
HRASLIBRARY rasLibrary = nullptr;
bool rasLoadTried = false;

}  // namespace

bool LoadRasLibrary() {
  std::lock_guard guard(loadLock);
  if (rasLibrary != nullptr) return true;
  if (rasLoadTried) return false;
  rasLoadTried = true;
  rasLibrary = LoadRasProvider(FindResourceString(RasString::kLibrary));
  return rasLibrary != nullptr;
}

void* GetRasFunctionNamed(std::string_view functionName) {
  if (!LoadRasLibrary()) return nullptr;
  return GetRasProcAddress(rasLibrary, std::string(functionName));
}

void* GetRasFunction(unsigned stringId) { return GetRasFunctionNamed(FindResourceString(stringId)); }
