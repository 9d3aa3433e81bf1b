/*
 * Translates errno values and getaddrinfo results into Windows Sockets codes; several inputs share
 * one code, so the original cannot be recovered from the result.
 */
#include "platform/msgloop/WsaErrors.h"

#include <netdb.h>

#include <cerrno>

#include "platform/wintypes.h"

int WsaErrorFromErrno(int error) {
  switch (error) {
    case 0: return 0;
    case EAGAIN: return WSAEWOULDBLOCK;
    // A non-blocking connect under way is reported as would-block, as Windows Sockets does.
    case EINPROGRESS: return WSAEWOULDBLOCK;
    case EALREADY: return WSAEALREADY;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAENOTSOCK;
    case ENOTSOCK: return WSAENOTSOCK;
    case EACCES: return WSAEACCES;
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EMFILE: return WSAEMFILE;
    case ENFILE: return WSAEMFILE;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: return WSAECONNRESET;
    case EPIPE: return WSAESHUTDOWN;
    case ENOBUFS: return WSAENOBUFS;
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    case EHOSTDOWN: return WSAEHOSTUNREACH;
    // An unlisted errno still gives an error, so no failure turns into 0.
    default: return WSAEINVAL;
  }
}

int WsaErrorFromResolver(int gaiResult) {
  switch (gaiResult) {
    case 0: return 0;
    case EAI_NONAME: return WSAHOST_NOT_FOUND;
#ifdef EAI_NODATA
    case EAI_NODATA: return WSANO_DATA;
#endif
    // The resolver had no answer in time, or its server failed: nothing is known of the name.
    case EAI_AGAIN: return WSATRY_AGAIN;
    case EAI_FAIL: return WSANO_RECOVERY;
    case EAI_MEMORY: return WSAENOBUFS;
    // The cause is in errno here, so call this straight after the resolver, before another call
    // can change it.
    case EAI_SYSTEM: return WsaErrorFromErrno(errno);
    // Results not listed are told as a name without data.
    default: return WSANO_DATA;
  }
}
