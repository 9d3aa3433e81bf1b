// The Remote Access routines of the Internet link: the dial with its retries, and the search for
// an entry's existing connection, over the functions bound by string id (platform/ras).
#pragma once

#include <memory>
#include <string>

#include "platform/ras/RasBinding.h"

// Dials the phone-book entry (or finds it already connected). On success `connection` holds the
// handle and `foundUp` tells whether the connection was found rather than dialled. On failure
// `failure` (when given) says why, in words for the desktop's notification.
bool DialEntry(const std::string& entryName, int retries, const std::string& userName, const std::string& password,
               HRASCONN& connection, bool& foundUp, std::string* failure = nullptr);
bool FindEntryConnection(const std::string& entryName, HRASCONN& connection);
// A block of RASCONN entries, or null; `count` is what RAS reported.
std::unique_ptr<RASCONNA[]> EnumRasConnections(DWORD& count, DWORD capacity, bool retry);
bool IsRasConnected(HRASCONN connection);
bool RasDialSync(RASDIALPARAMSA& parameters, HRASCONN& connection);
// Hangs the connection up through RasHangUpA when it can be bound; false when it cannot.
bool HangUpRasConnection(HRASCONN connection);
