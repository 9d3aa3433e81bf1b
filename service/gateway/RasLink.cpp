// The Remote Access routines of the Internet link.
#include "service/gateway/RasLink.h"

#include <cstring>
#include <string>
#include <string_view>

#include "platform/diagnostics/DiagnosticLog.h"

namespace {

// Room for the first try only: with 12 connections up, the enumeration reports 12 and
// EnumRasConnections asks once more with that capacity.
constexpr DWORD kConnectionCapacity = 10;

// A dial's result code in words, for the desktop's notification.
std::string DialError(DWORD code) {
  // Stays null for a code without words here, so code 5 gives just "error 5", while a listed one
  // gives its words, a comma and the number.
  const char* words = nullptr;
  switch (code) {
    case ERROR_CANNOT_FIND_PHONEBOOK_ENTRY: words = "no such entry"; break;
    case ERROR_NO_ANSWER: words = "no answer"; break;
    case ERROR_AUTHENTICATION_FAILURE: words = "the login was refused"; break;
    case ERROR_NO_CONNECTION: words = "the connection was lost"; break;
    case ERROR_PORT_ALREADY_OPEN: words = "the line is in use"; break;
    default: break;
  }
  const std::string number = "error " + std::to_string(code);
  return words != nullptr ? std::string(words) + ", " + number : number;
}

// The status of a connection, or a zero status when it cannot be read.
RASCONNSTATUSA ConnectStatus(RasGetConnectStatusAFn getStatus, HRASCONN connection) {
  RASCONNSTATUSA status{};
  status.dwSize = sizeof(RASCONNSTATUSA);
  if (getStatus(connection, &status) != 0) {
    // A failed call may have filled part of the structure; starting afresh leaves state zero,
    // which is not RASCS_Connected, so callers take an unreadable status as not connected.
    status = RASCONNSTATUSA{};
  }
  return status;
}

}  // namespace

// Returns the block with `count` entries filled, or null with `count` zero. A non-null block may
// still hold no connections.
std::unique_ptr<RASCONNA[]> EnumRasConnections(DWORD& count, DWORD capacity, bool retry) {
  count = 0;
  const auto enumConnections = BindRas<RasEnumConnectionsAFn>(RasString::kEnumConnections);
  if (enumConnections == nullptr || capacity == 0) {
    return nullptr;
  }
  auto block = std::make_unique<RASCONNA[]>(capacity);
  // Remote Access reads the structure size from the first element to know the layout, so it must
  // be set before the call.
  block[0].dwSize = sizeof(RASCONNA);
  DWORD bytes = capacity * static_cast<DWORD>(sizeof(RASCONNA));
  const DWORD result = enumConnections(block.get(), &bytes, &count);
  if (result == 0) {
    // Never trust a count beyond the block that was handed over.
    if (count > capacity) {
      count = capacity;
    }
    return block;
  }
  if (result == ERROR_BUFFER_TOO_SMALL && retry) {
    // `capacity` is a by-value copy of the count just reported, so resetting `count` at the start
    // of the inner call does not lose it. Passing false ends the recursion after one retry, even
    // if the list has grown again.
    return EnumRasConnections(count, count, false);
  }
  count = 0;
  return nullptr;
}

bool IsRasConnected(HRASCONN connection) {
  const auto getStatus = BindRas<RasGetConnectStatusAFn>(RasString::kGetConnectStatus);
  if (getStatus == nullptr) {
    return false;
  }
  return ConnectStatus(getStatus, connection).rasconnstate == RASCS_Connected;
}

// Leaves `connection` untouched when no entry has the name, and zeroes it when the entry is listed
// but not connected. The first match decides; later ones are not looked at.
bool FindEntryConnection(const std::string& entryName, HRASCONN& connection) {
  DWORD count = 0;
  const auto connections = EnumRasConnections(count, kConnectionCapacity, true);
  if (!connections) {
    return false;
  }
  for (DWORD i = 0; i < count; ++i) {
    const RASCONNA& entry = connections[i];
    // The length is bounded by the field, so a name that fills it without a terminator is not read
    // past its end.
    const std::string_view name(entry.szEntryName, strnlen(entry.szEntryName, sizeof(entry.szEntryName)));
    // Names are compared exactly: "Office" and "office" are different entries.
    if (name == entryName) {
      connection = entry.hrasconn;
      if (IsRasConnected(connection)) {
        return true;
      }
      connection = 0;
      return false;
    }
  }
  return false;
}

namespace {

// The dial's result code, or ERROR_CALL_NOT_IMPLEMENTED when the provider has no dial.
DWORD RasDialCode(RASDIALPARAMSA& parameters, HRASCONN& connection) {
  const auto dial = BindRas<RasDialAFn>(RasString::kDial);
  if (dial == nullptr) {
    return static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED);
  }
  // With no notifier given, RasDialA returns only when the dial has succeeded or failed, so the
  // calling thread blocks for that long.
  const DWORD result = dial(nullptr, nullptr, &parameters, 0, nullptr, &connection);
  if (result != 0) DiagnosticLog("RasDialA failed with %lu", static_cast<unsigned long>(result));
  return result;
}

}  // namespace

bool RasDialSync(RASDIALPARAMSA& parameters, HRASCONN& connection) { return RasDialCode(parameters, connection) == 0; }

// True means the routine was found and called; its own result is not passed on.
bool HangUpRasConnection(HRASCONN connection) {
  const auto hangUp = BindRas<RasHangUpAFn>(RasString::kHangUp);
  if (hangUp == nullptr) {
    return false;
  }
  hangUp(connection);
  return true;
}

// Reuses the entry's connection if it is up already (`foundUp` true), otherwise dials until an
// attempt yields a handle, then checks the line's status before handing it over. `failure` may be
// null.
bool DialEntry(const std::string& entryName, int retries, const std::string& userName, const std::string& password,
               HRASCONN& connection, bool& foundUp, std::string* failure) {
  const auto fail = [failure](std::string reason) {
    if (failure != nullptr) *failure = std::move(reason);
    return false;
  };
  const auto getDialParams = BindRas<RasGetEntryDialParamsAFn>(RasString::kGetEntryDialParams);
  const auto hangUp = BindRas<RasHangUpAFn>(RasString::kHangUp);
  const auto getStatus = BindRas<RasGetConnectStatusAFn>(RasString::kGetConnectStatus);
  if (getDialParams == nullptr || hangUp == nullptr || getStatus == nullptr) {
    DiagnosticLog("dial of \"%s\": Remote Access is not available", entryName.c_str());
    return fail("dial-up is not installed");
  }
  foundUp = false;
  connection = 0;

  HRASCONN existing = 0;
  if (FindEntryConnection(entryName, existing)) {
    connection = existing;
    foundUp = true;
    DiagnosticLog("dial of \"%s\": found connected already", entryName.c_str());
    return true;
  }

  // The parameters hold the password: they are wiped whichever way this function returns.
  struct WipedParams {
    RASDIALPARAMSA p{};
    ~WipedParams() { explicit_bzero(&p, sizeof(p)); }
  } dial;
  RASDIALPARAMSA& parameters = dial.p;
  parameters.dwSize = sizeof(RASDIALPARAMSA);
  CopyRasField(parameters.szEntryName, entryName);
  BOOL passwordSaved = 0;
  const DWORD paramsResult = getDialParams(nullptr, &parameters, &passwordSaved);
  // A provider that does not implement this call is tolerated: the dial goes on with the entry
  // name and whatever login is given below.
  if (paramsResult != 0 && paramsResult != static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED)) {
    DiagnosticLog("dial of \"%s\": RasGetEntryDialParamsA failed with %lu", entryName.c_str(),
                  static_cast<unsigned long>(paramsResult));
    return fail("the entry cannot be read (error " + std::to_string(paramsResult) + ")");
  }
  // An empty number makes the dial use the entry's own.
  parameters.szPhoneNumber[0] = '\0';
  // Without a user name the login read from the entry stays, and `password` is ignored.
  if (!userName.empty()) {
    CopyRasField(parameters.szUserName, userName);
    CopyRasField(parameters.szPassword, password);
  }

  // Retries come on top of the first dial: 2 gives 3 attempts, 0 or less gives 1. Widening before
  // the addition keeps the largest int from overflowing.
  const long long attempts = retries > 0 ? static_cast<long long>(retries) + 1 : 1;
  HRASCONN handle = 0;
  DWORD lastCode = 0;
  for (long long attempt = 0; attempt < attempts; ++attempt) {
    handle = 0;
    DiagnosticLog("dial of \"%s\": attempt %lld of %lld", entryName.c_str(), attempt + 1, attempts);
    lastCode = RasDialCode(parameters, handle);
    if (lastCode == 0) {
      if (handle != 0) {
        break;
      }
      // Success without a handle leaves nothing to use or hang up, so it counts as a failed
      // attempt.
      continue;
    }
    // RasDialA can leave a handle even when it fails, and the line stays taken until that is hung
    // up, which would spoil the next attempt.
    if (handle != 0) {
      hangUp(handle);
      handle = 0;
    }
  }
  if (handle == 0) {
    DiagnosticLog("dial of \"%s\": every attempt failed", entryName.c_str());
    // One attempt reads "the dial failed", three read "all 3 dials failed"; the code added is the
    // last attempt's only.
    const std::string tries = attempts == 1 ? "the dial" : "all " + std::to_string(attempts) + " dials";
    return fail(tries + " failed (" + DialError(lastCode) + ")");
  }

  const RASCONNSTATUSA status = ConnectStatus(getStatus, handle);
  if (status.rasconnstate != RASCS_Connected) {
    DiagnosticLog("dial of \"%s\": not connected after the dial (state %lu)", entryName.c_str(),
                  static_cast<unsigned long>(status.rasconnstate));
    hangUp(handle);
    return fail("not connected after the dial");
  }
  if (status.dwError == 0) {
    connection = handle;
    DiagnosticLog("dial of \"%s\": connected", entryName.c_str());
    return true;
  }
  if (status.dwError == ERROR_PORT_ALREADY_OPEN) {
    // The line may be held by this same entry, brought up elsewhere since the check at the start;
    // then that connection is handed over as found, not as dialled here.
    HRASCONN found = 0;
    if (FindEntryConnection(entryName, found)) {
      connection = found;
      foundUp = true;
      return true;
    }
    return fail("the line is in use by another connection");
  }
  DiagnosticLog("dial of \"%s\": connected with error %lu; hung up", entryName.c_str(),
                static_cast<unsigned long>(status.dwError));
  // Connected but with an error: the gateway dialled this line, so it hangs it up rather than
  // leave it open with no owner (a later find would take it as someone else's and never drop it).
  hangUp(handle);
  return fail("connected with " + DialError(status.dwError) + "; hung up");
}
