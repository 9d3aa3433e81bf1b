// The runtime folder: where the gateway publishes what a desktop session may read of its state
// without privileges (the state file "status"), and the atomic replacement of such a file.
//
// The folder, by the first rule that applies:
//   1. the folder QUILLGATE_RUNTIME names;
//   2. the folder systemd made for the service (RUNTIME_DIRECTORY, from the unit's
//      RuntimeDirectory=quillgate: /run/quillgate);
//   3. the registry folder, when QUILLGATE_REGISTRY names one (`make run`, the tests);
//   4. /run/quillgate, when the installed gateway's registry folder exists;
//   5. ${XDG_RUNTIME_DIR}/quillgate, for a gateway a user runs uninstalled; without
//      XDG_RUNTIME_DIR the user's registry folder.
// A reader (the session icon) applies the same rule without rule 2, which only a service has.
#pragma once

#include <string>
#include <string_view>

struct RuntimeFolderInputs {
  std::string_view named;           // QUILLGATE_RUNTIME
  std::string_view systemd;         // RUNTIME_DIRECTORY (may list several, ':'-separated)
  std::string_view registryNamed;   // QUILLGATE_REGISTRY
  bool installedRegistry = false;   // the installed registry folder exists
  std::string_view sessionRuntime;  // XDG_RUNTIME_DIR
  std::string_view userRegistry;    // the registry folder a user's own gateway uses
};

// The folder by the rule above.
std::string ChooseRuntimeFolder(const RuntimeFolderInputs& inputs);

// The folder for this process from its environment; `service` takes systemd's folder into account.
std::string RuntimeFolder(bool service);

// Writes `text` to a new file beside `path` and renames it over `path`, so a reader sees the old
// text or the new one, never a part. The folder is made (mode 0755) when its parent exists. The
// file is mode 0644: every user of the computer may read it. False when it could not be written.
bool ReplaceFileAtomically(const std::string& path, std::string_view text);

// Removes the file; true when it is gone.
bool RemoveRuntimeFile(const std::string& path);

// This process's id, which the published state names so a reader can tell a gateway that has
// ended from one that runs.
long GetCurrentProcessId();
// Whether a process of that id runs on this computer.
bool ProcessRuns(long pid);
