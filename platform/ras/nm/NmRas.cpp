// The NetworkManager Remote Access provider. Phone-book entries are NetworkManager connection
// profiles; dialling brings a profile up, hanging up takes it down. Every NetworkManager step is
// a run of nmcli with its arguments as a vector, so an entry name cannot change what is run.
// Secrets reach nmcli through an in-memory passwd-file, never a command line; the user name goes
// through the connection editor's standard input.
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ras/Ras.h"
#include "platform/ras/nm/NmCli.h"

#define QGRAS_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// How long nmcli may take to bring a profile up (nmcli's own default for "up").
constexpr std::string_view kDialWaitSeconds = "90";

// nmcli's exit codes that tell something about the failure.
constexpr int kNmcliActivationFailed = 4;
constexpr int kNmcliTimeout = 3;
constexpr int kNmcliNotRunning = 8;
constexpr int kNmcliNotFound = 10;

struct Profile {
  std::string name;
  std::string uuid;
  std::string type;
};

struct ActiveConnection {
  std::string name;
  std::string uuid;
  std::string state;
  std::string device;
  std::string type;
};

// The handles given out: each stands for one active connection (by UUID).
struct HandleEntry {
  std::string name;
  std::string uuid;
  std::string type;
  DWORD dialError = 0;  // reported by the status: 602 when the dial found it already up
};

std::mutex handleMutex;
std::map<HRASCONN, HandleEntry> handles;
HRASCONN nextHandle = 1;

// The RAS code for an nmcli run that did not succeed.
DWORD FailureCode(const ToolRun& run, DWORD otherwise) {
  if (!run.started || run.exitCode == kNmcliNotRunning) {
    return ERROR_RASMAN_CANNOT_INITIALIZE;
  }
  if (run.exitCode == kNmcliNotFound) {
    return ERROR_CANNOT_FIND_PHONEBOOK_ENTRY;
  }
  return otherwise;
}

std::vector<std::vector<std::string>> TerseLines(const std::string& output) {
  std::vector<std::vector<std::string>> lines;
  std::string_view rest(output);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (!line.empty()) {
      lines.push_back(SplitTerseLine(line));
    }
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return lines;
}

// The connection profiles (the phone book); nullopt with `error` set when nmcli fails.
std::optional<std::vector<Profile>> ListProfiles(DWORD& error) {
  const ToolRun run = RunTool({"nmcli", "-t", "-f", "NAME,UUID,TYPE", "connection", "show"});
  if (!run.started || run.exitCode != 0) {
    error = FailureCode(run, ERROR_CANNOT_OPEN_PHONEBOOK);
    return std::nullopt;
  }
  std::vector<Profile> profiles;
  for (auto& f : TerseLines(run.output)) {
    if (f.size() >= 3) {
      profiles.push_back({f[0], f[1], f[2]});
    }
  }
  return profiles;
}

std::optional<std::vector<ActiveConnection>> ListActive(DWORD& error) {
  const ToolRun run = RunTool({"nmcli", "-t", "-f", "NAME,UUID,STATE,DEVICE,TYPE", "connection", "show", "--active"});
  if (!run.started || run.exitCode != 0) {
    error = FailureCode(run, ERROR_RASMAN_CANNOT_INITIALIZE);
    return std::nullopt;
  }
  std::vector<ActiveConnection> active;
  for (auto& f : TerseLines(run.output)) {
    if (f.size() >= 5) {
      active.push_back({f[0], f[1], f[2], f[3], f[4]});
    }
  }
  return active;
}

// The handle standing for that active connection, made when there is none yet. A dial sets
// the error its status reports from then on; a listing leaves it as it is.
HRASCONN HandleFor(const std::string& name, const std::string& uuid, const std::string& type,
                   std::optional<DWORD> dialError) {
  const std::lock_guard lock(handleMutex);
  for (auto& [handle, entry] : handles) {
    if (entry.uuid == uuid) {
      entry.name = name;
      if (dialError) {
        entry.dialError = *dialError;
      }
      return handle;
    }
  }
  const HRASCONN handle = nextHandle++;
  handles[handle] = HandleEntry{name, uuid, type, dialError.value_or(0)};
  return handle;
}

std::optional<HandleEntry> Lookup(HRASCONN handle) {
  const std::lock_guard lock(handleMutex);
  const auto it = handles.find(handle);
  if (it == handles.end()) {
    return std::nullopt;
  }
  return it->second;
}

void Forget(HRASCONN handle) {
  const std::lock_guard lock(handleMutex);
  handles.erase(handle);
}

// The settings that hold the user name and the password of a profile of that type.
struct CredentialSettings {
  std::string_view user;
  std::string_view password;
};

CredentialSettings CredentialsOf(std::string_view type) {
  if (type == "gsm" || type == "bluetooth") {
    return {"gsm.username", "gsm.password"};
  }
  if (type == "cdma") {
    return {"cdma.username", "cdma.password"};
  }
  if (type == "pppoe") {
    return {"pppoe.username", "pppoe.password"};
  }
  if (type == "vpn") {
    return {"vpn.user-name", "vpn.secrets.password"};
  }
  return {"802-1x.identity", "802-1x.password"};
}

bool HasLineBreakOrControl(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return true;
    }
  }
  return false;
}

std::string Field(const char* text, std::size_t size) { return std::string(text, strnlen(text, size)); }

// Wipes a copy of a secret when it goes out of scope.
struct WipedString {
  std::string text;
  ~WipedString() { explicit_bzero(text.data(), text.size()); }
};

}  // namespace

QGRAS_EXPORT DWORD RasEnumConnectionsA(RASCONNA* connections, DWORD* bytes, DWORD* count) {
  if (connections == nullptr || bytes == nullptr || count == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  if (connections->dwSize != sizeof(RASCONNA)) {
    return ERROR_INVALID_SIZE;
  }
  DWORD error = 0;
  const auto active = ListActive(error);
  if (!active) {
    return error;
  }
  const auto n = static_cast<DWORD>(active->size());
  const DWORD needed = n * static_cast<DWORD>(sizeof(RASCONNA));
  if (*bytes < needed) {
    *bytes = needed;
    *count = n;
    return ERROR_BUFFER_TOO_SMALL;
  }
  for (DWORD i = 0; i < n; ++i) {
    const ActiveConnection& a = (*active)[i];
    RASCONNA& out = connections[i];
    out = RASCONNA{};
    out.dwSize = sizeof(RASCONNA);
    out.hrasconn = HandleFor(a.name, a.uuid, a.type, std::nullopt);
    CopyRasField(out.szEntryName, a.name);
    CopyRasField(out.szDeviceType, a.type);
    CopyRasField(out.szDeviceName, a.device);
  }
  *count = n;
  return 0;
}

QGRAS_EXPORT DWORD RasGetConnectStatusA(HRASCONN connection, RASCONNSTATUSA* status) {
  if (status == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  if (status->dwSize != sizeof(RASCONNSTATUSA)) {
    return ERROR_INVALID_SIZE;
  }
  const auto entry = Lookup(connection);
  if (!entry) {
    return ERROR_INVALID_HANDLE;
  }
  DWORD error = 0;
  const auto active = ListActive(error);
  if (!active) {
    return error;
  }
  status->rasconnstate = RASCS_Disconnected;
  status->dwError = ERROR_NO_CONNECTION;
  status->szDeviceType[0] = '\0';
  status->szDeviceName[0] = '\0';
  for (const ActiveConnection& a : *active) {
    if (a.uuid != entry->uuid) {
      continue;
    }
    CopyRasField(status->szDeviceType, a.type);
    CopyRasField(status->szDeviceName, a.device);
    if (a.state == "activated") {
      status->rasconnstate = RASCS_Connected;
      status->dwError = entry->dialError;
    } else {
      status->rasconnstate = RASCS_OpenPort;
      status->dwError = 0;
    }
    break;
  }
  return 0;
}

QGRAS_EXPORT DWORD RasHangUpA(HRASCONN connection) {
  const auto entry = Lookup(connection);
  if (!entry) {
    return ERROR_INVALID_HANDLE;
  }
  Forget(connection);
  // Hang-up only starts the disconnection; it does not wait for the line to be free.
  const ToolRun run = RunTool({"nmcli", "--wait", "0", "connection", "down", "uuid", entry->uuid});
  return run.started && run.exitCode == 0 ? 0 : FailureCode(run, ERROR_NO_CONNECTION);
}

QGRAS_EXPORT DWORD RasGetEntryDialParamsA(const char* phoneBook, RASDIALPARAMSA* parameters, BOOL* passwordSaved) {
  (void)phoneBook;
  if (parameters == nullptr || passwordSaved == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  if (parameters->dwSize != sizeof(RASDIALPARAMSA)) {
    return ERROR_INVALID_SIZE;
  }
  DWORD error = 0;
  const auto profiles = ListProfiles(error);
  if (!profiles) {
    return error;
  }
  const std::string name = Field(parameters->szEntryName, sizeof(parameters->szEntryName));
  for (const Profile& p : *profiles) {
    if (p.name == name) {
      // NetworkManager keeps the number and the saved credentials with the profile itself.
      parameters->szPhoneNumber[0] = '\0';
      parameters->szCallbackNumber[0] = '\0';
      parameters->szUserName[0] = '\0';
      parameters->szPassword[0] = '\0';
      parameters->szDomain[0] = '\0';
      *passwordSaved = 0;
      return 0;
    }
  }
  return ERROR_CANNOT_FIND_PHONEBOOK_ENTRY;
}

QGRAS_EXPORT DWORD RasDialA(RASDIALEXTENSIONS* extensions, const char* phoneBook, RASDIALPARAMSA* parameters,
                            DWORD notifierType, void* notifier, HRASCONN* connection) {
  (void)extensions;
  (void)phoneBook;
  if (parameters == nullptr || connection == nullptr || notifierType != 0 || notifier != nullptr) {
    // Only the synchronous dial is provided.
    return ERROR_INVALID_PARAMETER;
  }
  if (parameters->dwSize != sizeof(RASDIALPARAMSA)) {
    return ERROR_INVALID_SIZE;
  }
  *connection = 0;
  const std::string name = Field(parameters->szEntryName, sizeof(parameters->szEntryName));
  const std::string user = Field(parameters->szUserName, sizeof(parameters->szUserName));
  const WipedString password{Field(parameters->szPassword, sizeof(parameters->szPassword))};

  DWORD error = 0;
  const auto profiles = ListProfiles(error);
  if (!profiles) {
    return error;
  }
  const Profile* profile = nullptr;
  for (const Profile& p : *profiles) {
    if (p.name == name) {
      profile = &p;
      break;
    }
  }
  if (profile == nullptr) {
    return ERROR_CANNOT_FIND_PHONEBOOK_ENTRY;
  }

  // A profile that is up already is not brought up again (that would drop the link): the
  // handle is given and its status reports the port as already open.
  const auto before = ListActive(error);
  if (!before) {
    return error;
  }
  for (const ActiveConnection& a : *before) {
    if (a.uuid == profile->uuid && a.state == "activated") {
      *connection = HandleFor(a.name, a.uuid, a.type, ERROR_PORT_ALREADY_OPEN);
      return 0;
    }
  }

  // The user name and password are written into editor commands and a passwd-file, one per
  // line: a line break in them would add commands or secrets of the caller's choosing.
  if (HasLineBreakOrControl(user) || HasLineBreakOrControl(password.text)) {
    return ERROR_WRONG_INFO_SPECIFIED;
  }
  const CredentialSettings settings = CredentialsOf(profile->type);
  if (!user.empty()) {
    // Kept in memory only ("save temporary"), so the profile on disk is not rewritten.
    const std::string commands = "set " + std::string(settings.user) + " " + user + "\nsave temporary\nquit\n";
    const ToolRun edit =
        RunTool({"nmcli", "connection", "edit", "uuid", profile->uuid}, ToolInput{commands, std::nullopt});
    if (!edit.started || edit.exitCode != 0) {
      return FailureCode(edit, ERROR_WRONG_INFO_SPECIFIED);
    }
    // The editor exits 0 even when NetworkManager refuses the save (a caller without the right
    // to change profiles), so the name is read back: a dial never goes out under the profile's
    // own name instead.
    const ToolRun check =
        RunTool({"nmcli", "-g", std::string(settings.user), "connection", "show", "uuid", profile->uuid});
    const std::vector<std::string> shown = SplitTerseLine(check.output.substr(0, check.output.find('\n')));
    if (!check.started || check.exitCode != 0 || shown.empty() || shown.front() != user) {
      return FailureCode(check, ERROR_WRONG_INFO_SPECIFIED);
    }
  }

  std::vector<std::string> up = {"nmcli", "--wait",     std::string(kDialWaitSeconds), "connection", "up",
                                 "uuid",  profile->uuid};
  ToolInput input;
  if (!password.text.empty()) {
    up.push_back("passwd-file");
    up.push_back(std::string(kSecretFilePath));
    input.secretFile = std::string(settings.password) + ":" + password.text + "\n";
  }
  const ToolRun run = RunTool(up, input);
  if (input.secretFile) {
    explicit_bzero(input.secretFile->data(), input.secretFile->size());
  }
  if (!run.started || run.exitCode != 0) {
    if (run.exitCode == kNmcliTimeout) {
      return ERROR_NO_ANSWER;
    }
    return FailureCode(run, run.exitCode == kNmcliActivationFailed ? ERROR_NO_ANSWER : ERROR_WRONG_INFO_SPECIFIED);
  }
  *connection = HandleFor(profile->name, profile->uuid, profile->type, 0);
  return 0;
}

QGRAS_EXPORT DWORD RasEnumEntriesA(const char* reserved, const char* phoneBook, RASENTRYNAMEA* entries, DWORD* bytes,
                                   DWORD* count) {
  (void)reserved;
  (void)phoneBook;
  if (bytes == nullptr || count == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  if (entries != nullptr && entries->dwSize != sizeof(RASENTRYNAMEA)) {
    return ERROR_INVALID_SIZE;
  }
  DWORD error = 0;
  const auto profiles = ListProfiles(error);
  if (!profiles) {
    return error;
  }
  const auto n = static_cast<DWORD>(profiles->size());
  const DWORD needed = n * static_cast<DWORD>(sizeof(RASENTRYNAMEA));
  if (entries == nullptr || *bytes < needed) {
    *bytes = needed;
    *count = n;
    return ERROR_BUFFER_TOO_SMALL;
  }
  for (DWORD i = 0; i < n; ++i) {
    entries[i] = RASENTRYNAMEA{};
    entries[i].dwSize = sizeof(RASENTRYNAMEA);
    CopyRasField(entries[i].szEntryName, (*profiles)[i].name);
  }
  *count = n;
  return 0;
}

QGRAS_EXPORT DWORD RasCreatePhonebookEntryA(HWND parent, const char* phoneBook) {
  (void)parent;
  (void)phoneBook;
  const ToolRun run = RunTool({"nm-connection-editor", "--create"});
  if (!run.started) {
    return ERROR_RASMAN_CANNOT_INITIALIZE;
  }
  return run.exitCode == 0 ? 0 : ERROR_CANNOT_OPEN_PHONEBOOK;
}

QGRAS_EXPORT DWORD RasEditPhonebookEntryA(HWND parent, const char* phoneBook, const char* entryName) {
  (void)parent;
  (void)phoneBook;
  if (entryName == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  DWORD error = 0;
  const auto profiles = ListProfiles(error);
  if (!profiles) {
    return error;
  }
  for (const Profile& p : *profiles) {
    if (p.name == entryName) {
      const ToolRun run = RunTool({"nm-connection-editor", "--edit", p.uuid});
      return run.started ? 0 : ERROR_RASMAN_CANNOT_INITIALIZE;
    }
  }
  return ERROR_CANNOT_FIND_PHONEBOOK_ENTRY;
}
