// Windows Sockets codes for POSIX errno values and resolver results.
#pragma once

int WsaErrorFromErrno(int error);
int WsaErrorFromResolver(int gaiResult);
