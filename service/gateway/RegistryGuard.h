// The gateway and its registry: the folder taken for this gateway alone and its hives checked
// before anything is loaded, the copies of the hives, and the reports of a registry it cannot
// trust (the event "Quillgate error: ..." and a diagnostic line), so an operator learns why the
// gateway refused to start or to serve.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/registry/HiveHealth.h"

// Takes the registry folder's lock and checks every hive. Null after reporting, also on
// standard error, when another gateway holds the folder or a hive cannot be trusted (damaged,
// unreadable, not writable): the gateway must not start. The lock is held while the object lives.
std::unique_ptr<RegFolderLock> TakeRegistry();

// Copies each hive to "<hive>.bak" (on a clean shutdown, and once a day); a failure is reported.
void BackupHives();
// Whether a day has passed since the last copy (or since the start, when none was made).
bool BackupDue(long long lastSeconds, long long nowSeconds);

// The event with the two strings ("Quillgate error: <what>", detail) and a diagnostic line.
void ReportGatewayError(std::string_view what, std::string_view detail);

// A settings read that failed (the store could not be read) for a setting the gateway guards
// with (Access\*, Connection\allowLocalTargets, ...): reported once per setting while the
// process runs, with the hive it comes from. The caller refuses what the setting would allow.
void ReportSettingsReadFailure(std::string_view setting);
