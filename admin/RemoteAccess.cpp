#include "admin/RemoteAccess.h"

#include <vector>

#include "common/ResourceString.h"

namespace {

constexpr unsigned kMemoryErrorMessage = 1004;
constexpr unsigned kEnumFailedMessage = 1003;
// More entries than any phone book holds: a provider asking for more room is not believed.
constexpr DWORD kMostEntries = 65536;

RasEnumEntriesAFn EnumEntriesFunction(HRASLIBRARY library) {
  return reinterpret_cast<RasEnumEntriesAFn>(
      GetRasProcAddress(library, LoadResourceString(kRasEnumEntriesName)));
}

}  // namespace

bool IsRemoteAccessInstalled(HRASLIBRARY library) {
  const RasEnumEntriesAFn enumEntries = EnumEntriesFunction(library);
  if (enumEntries == nullptr) return false;
  // A provider without its dial-up service (NetworkManager not running) cannot even count its
  // entries.
  DWORD bytes = 0;
  DWORD count = 0;
  const DWORD result = enumEntries(nullptr, nullptr, nullptr, &bytes, &count);
  return result != ERROR_RASMAN_CANNOT_INITIALIZE && result != ERROR_CANNOT_LOAD_PHONEBOOK &&
         result != ERROR_CANNOT_OPEN_PHONEBOOK;
}

unsigned EnumPhonebookEntries(HRASLIBRARY library, std::vector<std::string>& names,
                              DWORD capacity, bool retryAllowed) {
  const RasEnumEntriesAFn enumEntries = EnumEntriesFunction(library);
  if (enumEntries == nullptr) return 0;
  if (capacity > kMostEntries) return kMemoryErrorMessage;
  std::vector<RASENTRYNAMEA> entries(capacity);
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
    case ERROR_NOT_ENOUGH_MEMORY:
      return kMemoryErrorMessage;
    case ERROR_BUFFER_TOO_SMALL:
      if (!retryAllowed) return kEnumFailedMessage;
      return EnumPhonebookEntries(library, names, bytes / sizeof(RASENTRYNAMEA), false);
    default:
      return 0;
  }
}
