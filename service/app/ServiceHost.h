// The service side of the gateway program: the service entry, status reports, the control
// handler and the service loop that ticks the gateway every 201 passes of a 10 ms wait.
#pragma once

#include "platform/wintypes.h"

void ServiceEntry(DWORD argc, char** argv);
// The last error recorded by the event-log reporter (0 until a failure was reported).
DWORD LastRecordedError();
void RecordError(DWORD error);
// Whether the service stopped because it could not run (its listeners could not open): the
// process then exits non-zero, so systemd's Restart=on-failure tries again.
bool ServiceRunFailed();
