// The settings program's use of the Remote Access provider: whether dial-up networking is there,
// and the phone book. Functions are bound by their string ids at each use.
#pragma once

#include <string>
#include <vector>

#include "platform/ras/Ras.h"

// True when the provider library is loaded and reports dial-up networking present (its phone
// book can be asked for). Asked afresh at every call.
bool IsRemoteAccessInstalled();

// Appends the phone book's entry names to names, in the order the provider gives them, with
// room for `capacity` entries; a too-small buffer is retried once with the size the provider
// asks for when retryAllowed. The result is the id of the message to show (out of memory, or
// the phone book could not be read), or 0 for none.
unsigned EnumPhonebookEntries(std::vector<std::string>& names, DWORD capacity, bool retryAllowed);
