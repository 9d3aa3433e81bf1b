// The gateway's reports of a registry it cannot trust: the event "Quillgate error: ..." and a
// diagnostic line, so an operator learns why the gateway refused to start or to serve.
#pragma once

#include <string>
#include <string_view>

// The event with the two strings ("Quillgate error: <what>", detail) and a diagnostic line.
void ReportGatewayError(std::string_view what, std::string_view detail);

// A settings read that failed (the store could not be read) for a setting the gateway guards
// with (Access\*, Connection\allowLocalTargets, ...): reported once per setting while the
// process runs, with the hive it comes from. The caller refuses what the setting would allow.
void ReportSettingsReadFailure(std::string_view setting);
