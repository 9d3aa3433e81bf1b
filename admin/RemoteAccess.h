// The settings program's use of the Remote Access provider: whether dial-up networking is there,
// and the phone book. Functions are looked up by name at each use.
#pragma once

#include <string>
#include <vector>

#include "platform/ras/Ras.h"

// True when the provider library is loaded and reports dial-up networking present (its phone
// book can be asked for). Asked afresh at every call.
bool IsRemoteAccessInstalled(HRASLIBRARY library);

// Appends the phone book's entry names to names, in the order the provider gives them, with
// room for `capacity` entries; a too-small buffer is retried once with the size the provider
// asks for when retryAllowed. The result is the id of the message to show (1004 out of memory,
// 1003 the phone book could not be read), or 0 for none.
unsigned EnumPhonebookEntries(HRASLIBRARY library, std::vector<std::string>& names,
                              DWORD capacity, bool retryAllowed);

// Function names of the provider, from the string table.
inline constexpr unsigned kRasEnumEntriesName = 5663;
inline constexpr unsigned kRasCreatePhonebookEntryName = 5664;
inline constexpr unsigned kRasEditPhonebookEntryName = 5665;
