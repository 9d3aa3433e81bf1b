// Process-wide resource limits of the gateway program.
#pragma once

// Raises the soft limit of open descriptors to the hard limit: every browser connection holds
// its socket, its upstream's and its thread's message loop, and the usual soft limit of 1024
// would refuse browsers long before the machine runs short.
void RaiseOpenFileLimit();
