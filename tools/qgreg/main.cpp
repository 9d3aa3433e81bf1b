// qgreg: the command-line registry editor, with the reg tool's syntax.
//   qgreg query KEY [/v NAME]
//   qgreg add KEY [/v NAME /t REG_DWORD|REG_SZ|REG_BINARY /d DATA] [/f]
//   qgreg delete KEY [/v NAME] /f
//   qgreg export KEY FILE
//   qgreg import FILE
// Exit 0 on success; 1 with a one-line message on stderr otherwise, and then nothing changed.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/registry/Registry.h"
#include "platform/registry/RegistryAccess.h"
#include "tools/qgreg/RegText.h"

namespace {

// Fail prints this after "ERROR: " and the exit code is 1, so running the tool with no arguments
// counts as a failure.
constexpr const char* kUsage =
    "Usage: qgreg query KEY [/v NAME] | add KEY [/v NAME /t TYPE /d DATA] [/f] | "
    "delete KEY [/v NAME] /f | export KEY FILE | import FILE";
constexpr const char* kNotFound = "The system was unable to find the specified registry key or value.";

// The one place that writes to stderr. It returns the exit code, so a command can report its
// message and leave in the same return statement.
int Fail(const std::string& message) {
  std::cerr << "ERROR: " << message << "\n";
  return 1;
}

// A failure to read or write the hive: said as "permission denied", the folder and who may, when
// the permissions are what stands in the way; else the message given.
int FailOn(const HKEY& root, bool write, const std::string& message) {
  // This root gets the caller's message as it stands, with no permission lookup; Export makes the
  // same exception before its own check.
  if (root == HKEY_CLASSES_ROOT) return Fail(message);
  const std::string denied = RegistryPermissionProblem(root, write);
  return Fail(denied.empty() ? message : denied);
}

// Folds ASCII letters only, independent of the locale: "HKLM" becomes "hklm", while bytes above
// 0x7F, such as those of UTF-8 text, stay as they are. Commands, switches and value names are
// compared through this.
std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// An absent switch and an empty argument are different here: without /v the name is nullopt and
// the command acts on the key, while /v "" gives a present but empty name, the one ValueLine shows
// as (Default). Test the optional, not the text.
struct Options {
  std::optional<std::string> name;  // /v
  std::optional<std::string> type;  // /t
  std::optional<std::string> data;  // /d
  bool force = false;               // /f
};

// The switches after the key; false with `error` set for an unknown or repeated one.
bool ParseOptions(const std::vector<std::string>& args, size_t from, Options& options, std::string& error) {
  for (size_t i = from; i < args.size(); ++i) {
    // Folded for the comparison only; the messages below quote args[i] as the user typed it.
    const std::string option = Lower(args[i]);
    std::optional<std::string>* slot = nullptr;
    // The one switch without an argument, so it is handled before a slot is chosen and moves on by
    // a single element.
    if (option == "/f") {
      if (options.force) break;
      options.force = true;
      continue;
    }
    if (option == "/v") slot = &options.name;
    if (option == "/t") slot = &options.type;
    if (option == "/d") slot = &options.data;
    if (!slot) {
      error = "Invalid syntax: unknown switch " + args[i];
      return false;
    }
    // Both tests come before the argument is read: a filled slot means a repeated switch, and i +
    // 1 at the end of args means nothing follows it. The following element is then taken whatever
    // it looks like, so "/v /f" names a value "/f" and does not set force. With /v at index 2 its
    // argument is read from index 3 and the loop goes on at 4.
    if (slot->has_value() || i + 1 >= args.size()) {
      error = "Invalid syntax: " + args[i] + (slot->has_value() ? " given twice" : " needs a value");
      return false;
    }
    *slot = args[++i];
  }
  return true;
}

// Asks on a terminal; without one the answer is no (scripts pass /f).
bool Confirm(const std::string& question) {
  if (!isatty(STDIN_FILENO)) return false;
  std::cout << question << " (Yes/No)? " << std::flush;
  std::string answer;
  std::getline(std::cin, answer);
  // The first letter decides, so "y", "Yes" and "yep" all agree. An empty line or the end of input
  // leaves the answer empty, which is a no.
  return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

// Reads a value in two calls, the first for its type and size, the second for the data. Returns
// false when either fails; type and bytes may have been changed by then, so callers use them only
// after true.
bool QueryBytes(const HKEY& key, const std::string& name, DWORD& type, std::string& bytes) {
  DWORD size = 0;
  if (RegQueryValueEx(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
  bytes.assign(size, '\0');
  // An empty value is a success: the type is already set by the first call and there is no data to
  // fetch.
  if (size == 0) return true;
  if (RegQueryValueEx(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()), &size) !=
      ERROR_SUCCESS) {
    return false;
  }
  // On input size was the room in the buffer, on output it is what was written. Cutting to it
  // drops the zero padding if the value became shorter between the two calls.
  bytes.resize(size);
  return true;
}

// Collects the names first, so that callers read the values in a separate pass. Indexes run from 0
// until the call no longer succeeds, which is the normal way out of the loop.
std::vector<std::string> ValueNames(const HKEY& key) {
  std::vector<std::string> names;
  std::vector<char> buffer(16384);
  for (DWORD index = 0;; ++index) {
    // Set again each round because the call replaces it with the length of the name it found;
    // otherwise the next name would be offered only as much room as the last one took.
    DWORD size = static_cast<DWORD>(buffer.size());
    if (RegEnumValue(key, index, buffer.data(), &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(buffer.data(), size);
  }
  return names;
}

// Works as ValueNames does, for the direct children of the key; ExportKey reaches the deeper
// levels by recursion.
std::vector<std::string> SubkeyNames(const HKEY& key) {
  std::vector<std::string> names;
  std::vector<char> buffer(16384);
  for (DWORD index = 0;; ++index) {
    DWORD size = static_cast<DWORD>(buffer.size());
    if (RegEnumKeyEx(key, index, buffer.data(), &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(buffer.data(), size);
  }
  return names;
}

// One line of the query listing, its fields four spaces apart, as in "    (Default)    REG_SZ
// text". The empty name is the key's default value and is replaced for display only.
std::string ValueLine(const std::string& name, DWORD type, const std::string& bytes) {
  return "    " + (name.empty() ? std::string("(Default)") : name) + "    " + TypeName(type) + "    " +
         FormatData(type, bytes);
}

int Query(const KeyName& keyName, const Options& options) {
  if (options.type || options.data || options.force) return Fail("Invalid syntax: query takes only /v");
  HKEY key;
  if (RegOpenKeyEx(keyName.root, keyName.path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return FailOn(keyName.root, false, kNotFound);
  // Lines are collected and printed at the end, so a value that cannot be read produces an error
  // without half a listing before it.
  std::vector<std::string> lines{keyName.Full()};
  std::vector<std::string> names = ValueNames(key);
  if (options.name) {
    // The one value, shown with the spelling it was stored with.
    std::string shown = *options.name;
    for (const std::string& name : names) {
      if (Lower(name) == Lower(shown)) shown = name;
    }
    // If no stored name matched, this is still the name as typed, and QueryBytes below decides
    // whether the value exists.
    names = {shown};
  }
  for (const std::string& name : names) {
    DWORD type = REG_NONE;
    std::string bytes;
    if (!QueryBytes(key, name, type, bytes)) return FailOn(keyName.root, false, kNotFound);
    lines.push_back(ValueLine(name, type, bytes));
  }
  for (const std::string& line : lines) std::cout << line << "\n";
  return 0;
}

int Add(const KeyName& keyName, const Options& options) {
  if (keyName.root == HKEY_CLASSES_ROOT) return Fail("Access is denied: HKEY_CLASSES_ROOT is read-only.");
  // Without /v the command only creates the key, so a type or data would have nothing to apply to.
  if (!options.name && (options.type || options.data)) return Fail("Invalid syntax: /t and /d need /v NAME");
  DWORD type = REG_SZ;
  if (options.type) {
    const std::optional<DWORD> parsed = ParseTypeName(*options.type);
    if (!parsed) return Fail("Invalid type " + *options.type + " (REG_SZ, REG_DWORD or REG_BINARY)");
    type = *parsed;
  }
  std::string bytes;
  if (options.name) {
    std::string error;
    // All input is checked before the registry is opened for writing. Without /d a DWORD is parsed
    // from "0" and the other types from empty text, so the defaults pass through the same
    // conversion as typed data.
    const std::optional<std::string> parsed =
        options.data ? ParseData(type, *options.data, error) : ParseData(type, type == REG_DWORD ? "0" : "", error);
    if (!parsed) return Fail(error);
    bytes = *parsed;
    HKEY existing;
    // The order of the tests matters: /f skips the lookup and the question, a missing key skips
    // the value lookup, and only a value that is really there leads to Confirm. The lookup passes
    // no buffers because only its status is needed. Without a terminal Confirm returns false, so a
    // script that lacks /f stops here.
    if (!options.force && RegOpenKeyEx(keyName.root, keyName.path.c_str(), 0, KEY_READ, &existing) == ERROR_SUCCESS &&
        RegQueryValueEx(existing, options.name->c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
        !Confirm("Value " + *options.name + " exists, overwrite")) {
      return Fail("Value " + *options.name + " exists; nothing changed (use /f to overwrite).");
    }
  }
  // Begun after the question, so the transaction does not stay open while the user thinks. Every
  // error return from here on happens before a successful Commit.
  RegTransaction transaction(keyName.root);
  if (!transaction.Active()) return FailOn(keyName.root, true, "Cannot write the registry of " + keyName.rootName);
  HKEY key;
  // Opens the key if it exists and creates it if not, so adding a key that is already there
  // succeeds.
  if (RegCreateKeyEx(keyName.root, keyName.path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                     &key, nullptr) != ERROR_SUCCESS) {
    return FailOn(keyName.root, true, "Cannot create the key " + keyName.Full());
  }
  if (options.name && RegSetValueEx(key, options.name->c_str(), 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                                    static_cast<DWORD>(bytes.size())) != ERROR_SUCCESS) {
    return FailOn(keyName.root, true, "Cannot write the value " + *options.name);
  }
  // The success message waits for this status, since the calls above succeeding does not yet mean
  // that the hive was written.
  if (transaction.Commit() != ERROR_SUCCESS)
    return FailOn(keyName.root, true, "Cannot write the registry of " + keyName.rootName);
  std::cout << "The operation completed successfully.\n";
  return 0;
}

int Delete(const KeyName& keyName, const Options& options) {
  if (options.type || options.data) return Fail("Invalid syntax: delete takes /v and /f only");
  if (keyName.root == HKEY_CLASSES_ROOT) return Fail("Access is denied: HKEY_CLASSES_ROOT is read-only.");
  // An empty path is the root itself. With /v it is allowed, because then only a value below the
  // root key goes.
  if (!options.name && keyName.path.empty()) return Fail("A root key cannot be deleted.");
  HKEY key;
  // The key, and the value if one is named, are looked up before the question, so the user is not
  // asked to confirm the deletion of something that does not exist.
  if (RegOpenKeyEx(keyName.root, keyName.path.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
    return FailOn(keyName.root, false, kNotFound);
  if (options.name &&
      RegQueryValueEx(key, options.name->c_str(), nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
    return FailOn(keyName.root, false, kNotFound);
  }
  const std::string what = options.name ? "value " + *options.name : "key " + keyName.Full();
  if (!options.force && !Confirm("Permanently delete the registry " + what)) {
    return Fail("Not confirmed; nothing changed (use /f to delete).");
  }
  // A value is deleted through the opened key; a key goes by root and path together with
  // everything below it.
  const LONG status =
      options.name ? RegDeleteValue(key, options.name->c_str()) : RegDeleteTree(keyName.root, keyName.path.c_str());
  // Still possible after the checks above, for example when another program removed the item while
  // the question was on screen.
  if (status == ERROR_FILE_NOT_FOUND) return Fail(kNotFound);
  if (status != ERROR_SUCCESS) return FailOn(keyName.root, true, "Cannot delete the " + what);
  std::cout << "The operation completed successfully.\n";
  return 0;
}

// Appends the key, its values and a blank line, then each subkey in the same way. A parent thus
// comes before its children in the file, and each value line follows the header of the key it
// belongs to.
void ExportKey(const KeyName& keyName, const HKEY& key, std::string& out) {
  out += FormatRegKeyLine(keyName) + "\n";
  for (const std::string& name : ValueNames(key)) {
    DWORD type = REG_NONE;
    std::string bytes;
    if (QueryBytes(key, name, type, bytes)) out += FormatRegValueLine(name, type, bytes) + "\n";
  }
  out += "\n";
  for (const std::string& child : SubkeyNames(key)) {
    KeyName childName = keyName;
    // Directly below a root there is no separator: "" and "Software" give "Software", then
    // "Software" and "App" give "Software\App". The full path is needed for the header line, while
    // the open below uses the child name relative to key.
    childName.path = keyName.path.empty() ? child : keyName.path + "\\" + child;
    HKEY childKey;
    if (RegOpenKeyEx(key, child.c_str(), 0, KEY_READ, &childKey) == ERROR_SUCCESS) ExportKey(childName, childKey, out);
  }
}

int Export(const KeyName& keyName, const std::string& file) {
  // A hive that cannot be read would give an empty listing, not an error, below.
  if (keyName.root != HKEY_CLASSES_ROOT) {
    const std::string denied = RegistryPermissionProblem(keyName.root, false);
    if (!denied.empty()) return Fail(denied);
  }
  HKEY key;
  if (RegOpenKeyEx(keyName.root, keyName.path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return FailOn(keyName.root, false, kNotFound);
  // The text is complete in memory before the file is opened, because opening truncates it. A key
  // that cannot be opened therefore leaves an earlier export untouched.
  std::string out = std::string(kRegFileHeader) + "\n\n";
  ExportKey(keyName, key, out);
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  // The flush is part of the test since a full disk may show only when the buffered data is
  // written out.
  if (!stream || !stream.write(out.data(), static_cast<std::streamsize>(out.size())) || !stream.flush()) {
    return Fail("Cannot write the file " + file);
  }
  std::cout << "The operation completed successfully.\n";
  return 0;
}

// Carries out one change and returns its status without a message; Import does the reporting and
// holds the transactions around these calls.
LONG Apply(const RegChange& change) {
  const KeyName& key = change.key;
  HKEY handle;
  switch (change.kind) {
    case RegChange::CreateKey:
      return RegCreateKeyEx(key.root, key.path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr);
    case RegChange::DeleteKey: {
      const LONG status = RegDeleteTree(key.root, key.path.c_str());
      // A key that is already gone is what the file asked for, so the same file can be imported
      // twice.
      return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
    }
    case RegChange::SetValue: {
      // The key is created when needed, so a value does not depend on an earlier CreateKey change
      // for its key.
      const LONG status =
          RegCreateKeyEx(key.root, key.path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr);
      if (status != ERROR_SUCCESS) return status;
      return RegSetValueEx(handle, change.name.c_str(), 0, change.type,
                           reinterpret_cast<const BYTE*>(change.data.data()), static_cast<DWORD>(change.data.size()));
    }
    case RegChange::DeleteValue: {
      if (RegOpenKeyEx(key.root, key.path.c_str(), 0, KEY_ALL_ACCESS, &handle) != ERROR_SUCCESS) return ERROR_SUCCESS;
      const LONG status = RegDeleteValue(handle, change.name.c_str());
      return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
    }
  }
  // Reached only if kind holds something other than the four enumerators, each of which returns
  // above.
  return ERROR_INVALID_PARAMETER;
}

int Import(const std::string& file) {
  std::ifstream stream(file, std::ios::binary);
  if (!stream) return Fail("Cannot open the file " + file);
  std::stringstream text;
  text << stream.rdbuf();
  std::string error;
  // The whole file is parsed before a hive is opened for writing, so a syntax error in its last
  // line still leaves the registry as it was.
  const auto changes = ParseRegFile(text.str(), error);
  if (!changes) return Fail(file + ": " + error);
  // Every hive the file touches is written in one transaction, so a failure changes nothing.
  bool usesMachine = false;
  bool usesUser = false;
  for (const RegChange& change : *changes) {
    (change.key.root == HKEY_LOCAL_MACHINE ? usesMachine : usesUser) = true;
  }
  // Optional because constructing a transaction starts it, and a hive the file does not mention
  // should not need write access. Both live outside the loop so that they span all the changes.
  std::optional<RegTransaction> machine;
  std::optional<RegTransaction> user;
  if (usesMachine && !machine.emplace(HKEY_LOCAL_MACHINE).Active())
    return FailOn(HKEY_LOCAL_MACHINE, true, "Cannot write HKEY_LOCAL_MACHINE");
  if (usesUser && !user.emplace(HKEY_CURRENT_USER).Active())
    return FailOn(HKEY_CURRENT_USER, true, "Cannot write HKEY_CURRENT_USER");
  // File order is kept because it carries meaning: deleting a key and then setting a value in it
  // leaves a fresh key with that one value, while the reverse order leaves no key.
  for (const RegChange& change : *changes) {
    if (Apply(change) != ERROR_SUCCESS) return FailOn(change.key.root, true, "Cannot write " + change.key.Full());
  }
  if ((machine && machine->Commit() != ERROR_SUCCESS) || (user && user->Commit() != ERROR_SUCCESS)) {
    return Fail("Cannot write the registry");
  }
  std::cout << "The operation completed successfully.\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Fail(kUsage);
  const std::string command = Lower(args[0]);
  // Handled before the key is parsed, as its argument is a file name and ParseKeyName would be the
  // wrong test for it.
  if (command == "import") {
    if (args.size() != 2) return Fail(kUsage);
    return Import(args[1]);
  }
  if (args.size() < 2) return Fail(kUsage);
  const std::optional<KeyName> key = ParseKeyName(args[1]);
  if (!key) return Fail("Invalid key name " + args[1] + " (it begins with HKLM, HKCU or HKCR)");
  // Its third argument is a file and not a switch, so it must branch off before ParseOptions.
  if (command == "export") {
    if (args.size() != 3) return Fail(kUsage);
    return Export(*key, args[2]);
  }
  Options options;
  std::string error;
  // Parsing starts at index 2, after the command and the key.
  if (!ParseOptions(args, 2, options, error)) return Fail(error);
  if (command == "query") return Query(*key, options);
  if (command == "add") return Add(*key, options);
  if (command == "delete") return Delete(*key, options);
  // An unknown command ends here, after the key and switches were checked, so a bad key is
  // reported before a bad command.
  return Fail(kUsage);
}
