/*
 * Keeps DDE client instances in a process-wide table and carries out execute transactions as
 * direct calls into the Program Manager on the caller's thread. A client initializes, creates
 * string handles, connects with them, executes, and then releases what it holds. Handles are raw
 * pointers to objects their instance owns, so they end with their own release call or with the
 * whole instance. One mutex guards the table across all entry points.
 */
#include "platform/shell/Dde.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/ProgramManager.h"

struct DdeString {
  std::string text;
};

struct DdeConversation {
  std::string service;
  std::string topic;
};

namespace {

struct Instance {
  PFNCALLBACK callback = nullptr;
  // Held by unique_ptr so that addresses stay fixed when the vector grows; callers keep these
  // pointers as handles.
  std::vector<std::unique_ptr<DdeString>> strings;
  std::vector<std::unique_ptr<DdeConversation>> conversations;
};

// Guards gInstances and gNextInstance. Find and Owns take no lock themselves, so their callers
// must hold it, also for as long as they use the pointer Find returns.
std::mutex gLock;
std::map<DWORD, Instance> gInstances;
DWORD gNextInstance = 1;

bool IsProgramManager(std::string_view name) {
  constexpr std::string_view kName = "progman";
  if (name.size() != kName.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    if (c != kName[i]) return false;
  }
  return true;
}

Instance* Find(DWORD id) {
  const auto found = gInstances.find(id);
  return found == gInstances.end() ? nullptr : &found->second;
}

// Compares addresses without reading through conv, so a null handle matches nothing.
bool Owns(const Instance& instance, const DdeConversation* conv) {
  for (const auto& c : instance.conversations) {
    if (c.get() == conv) return true;
  }
  return false;
}

}  // namespace

UINT DdeInitialize(DWORD* instance, PFNCALLBACK callback, DWORD, DWORD) {
  if (!instance || !callback) return DMLERR_INVALIDPARAMETER;
  std::lock_guard lock(gLock);
  const DWORD id = gNextInstance++;
  gInstances[id].callback = callback;
  *instance = id;
  return DMLERR_NO_ERROR;
}

HSZ DdeCreateStringHandle(DWORD instance, const char* text, int) {
  std::lock_guard lock(gLock);
  Instance* found = Find(instance);
  if (!found || !text) return nullptr;
  found->strings.push_back(std::make_unique<DdeString>(DdeString{text}));
  return found->strings.back().get();
}

HCONV DdeConnect(DWORD instance, HSZ service, HSZ topic, const void*) {
  std::lock_guard lock(gLock);
  Instance* found = Find(instance);
  if (!found || !service || !topic) return nullptr;
  // Only the Program Manager answers, on its own topic.
  if (!IsProgramManager(service->text) || !IsProgramManager(topic->text)) return nullptr;
  // The conversation copies both texts, so the string handles may be freed while it is still open.
  found->conversations.push_back(std::make_unique<DdeConversation>(DdeConversation{service->text, topic->text}));
  return found->conversations.back().get();
}

HDDEDATA DdeClientTransaction(const BYTE* data, DWORD size, HCONV conv, HSZ, UINT format, UINT type, DWORD,
                              DWORD* result) {
  if (result) *result = 0;
  {
    // Held for the lookup only: conv is not used after it, and a slow command then does not block
    // other DDE calls.
    std::lock_guard lock(gLock);
    bool known = false;
    for (const auto& [id, instance] : gInstances) known = known || Owns(instance, conv);
    if (!known) return nullptr;
  }
  if (type != XTYP_EXECUTE || format != CF_TEXT || !data) return nullptr;
  std::string_view command(reinterpret_cast<const char*>(data), size);
  // Cuts at the first NUL, since size normally counts the terminator; text without one is taken at
  // full length.
  if (const size_t nul = command.find('\0'); nul != std::string_view::npos) command = command.substr(0, nul);
  // The Program Manager bounds its own refresh of the menu by the same 2000 ms.
  if (!ExecuteProgramManagerCommands(command)) return nullptr;
  if (result) *result = DDE_FACK;
  return DDE_EXECUTE_ACKNOWLEDGED;
}

BOOL DdeDisconnect(HCONV conv) {
  std::lock_guard lock(gLock);
  for (auto& [id, instance] : gInstances) {
    auto& list = instance.conversations;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->get() == conv) {
        // Erasing invalidates the iterator, so the loops must be left at once.
        list.erase(it);
        return 1;
      }
    }
  }
  return 0;
}

BOOL DdeFreeStringHandle(DWORD instance, HSZ string) {
  std::lock_guard lock(gLock);
  Instance* found = Find(instance);
  if (!found) return 0;
  auto& list = found->strings;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->get() == string) {
      list.erase(it);
      return 1;
    }
  }
  return 0;
}

BOOL DdeUninitialize(DWORD instance) {
  std::lock_guard lock(gLock);
  return gInstances.erase(instance) ? 1 : 0;
}
