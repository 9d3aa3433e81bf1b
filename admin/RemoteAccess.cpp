/*
 * Asks the Remote Access provider about its phone book through a single function, looked up again
 * on each use, and turns the results into a yes or no, or a message id. Without that function,
 * dial-up counts as absent and the listing ends quietly with no names. The listing calls itself at
 * most once more, when the provider finds the buffer too small.
 */
#include "admin/RemoteAccess.h"

#include <vector>

#include "platform/ras/RasBinding.h"

namespace {

// More entries than any phone book holds: a provider asking for more room is not believed.
constexpr DWORD kMostEntries = 65536;

RasEnumEntriesAFn EnumEntriesFunction() { return BindRas<RasEnumEntriesAFn>(RasString::kEnumEntries); }

}  // namespace

bool IsRemoteAccessInstalled() {
  const RasEnumEntriesAFn enumEntries = EnumEntriesFunction();
  if (enumEntries == nullptr) return false;
  // A provider without its dial-up service (NetworkManager not running) cannot even count its
  // entries.
  DWORD bytes = 0;
  DWORD count = 0;
  const DWORD result = enumEntries(nullptr, nullptr, nullptr, &bytes, &count);
  return result != ERROR_RASMAN_CANNOT_INITIALIZE && result != ERROR_CANNOT_LOAD_PHONEBOOK &&
         result != ERROR_CANNOT_OPEN_PHONEBOOK;
}

unsigned EnumPhonebookEntries(std::vector<std::string>& names, DWORD capacity, bool retryAllowed) {
  const RasEnumEntriesAFn enumEntries = EnumEntriesFunction();
  if (enumEntries == nullptr) return 0;
  if (capacity > kMostEntries) return AdminString::kRasEnumNoMemory;
  std::vector<RASENTRYNAMEA> entries(capacity);
  // The provider checks the structure size in the first entry; with no capacity there is no first
  // entry to mark.
  if (capacity > 0) entries[0].dwSize = sizeof(RASENTRYNAMEA);
  DWORD bytes = capacity * static_cast<DWORD>(sizeof(RASENTRYNAMEA));
  DWORD count = 0;
  switch (enumEntries(nullptr, nullptr, capacity > 0 ? entries.data() : nullptr, &bytes, &count)) {
    case 0:
      for (DWORD i = 0; i < count && i < capacity; ++i) {
        entries[i].szEntryName[RAS_MaxEntryName] = '\0';
        names.emplace_back(entries[i].szEntryName);
      }
      return 0;
    case ERROR_NOT_ENOUGH_MEMORY: return AdminString::kRasEnumNoMemory;
    case ERROR_BUFFER_TOO_SMALL:
      if (!retryAllowed) return AdminString::kRasEnumFailed;
      // Nothing has been appended on this path, so the second pass cannot duplicate names.
      return EnumPhonebookEntries(names, bytes / sizeof(RASENTRYNAMEA), false);
    default: return 0;
  }
}
