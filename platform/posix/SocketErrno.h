// errno values as socket error codes in Winsock numbering (SocketHandle.h), for the POSIX sources
// that speak to sockets. Internal to platform/.
#pragma once

#include <cerrno>

#include "platform/SocketHandle.h"

namespace ql::platform {

// errno in Winsock numbering; errors without a Winsock twin keep their errno value (all far
// below 10000, so they cannot be mistaken for one).
inline int SocketErrorFromErrno(int e) {
  switch (e) {
    case 0:
      return kSocketNoError;
    case EINTR:
      return kSocketInterrupted;
    case EACCES:
    case EPERM:
      return kSocketAccessDenied;
    case EINVAL:
      return kSocketInvalidArgument;
    case EMFILE:
    case ENFILE:
      return kSocketTooManyOpen;
    case EBADF:
    case ENOTSOCK:
      return kSocketNotASocket;
    case EMSGSIZE:
      return 10040;
    case EAFNOSUPPORT:
      return 10047;
    case EADDRINUSE:
      return kSocketAddressInUse;
    case EADDRNOTAVAIL:
      return kSocketAddressNotAvail;
    case ENETDOWN:
      return 10050;
    case ENETUNREACH:
      return kSocketNetworkUnreachable;
    case ECONNABORTED:
      return kSocketConnectionAborted;
    case ECONNRESET:
    case EPIPE:
      return kSocketConnectionReset;
    case ENOBUFS:
    case ENOMEM:
      return kSocketNoBuffers;
    case EISCONN:
      return 10056;
    case ENOTCONN:
      return kSocketNotConnected;
    case ESHUTDOWN:
      return 10058;
    case ETIMEDOUT:
    case EAGAIN:  // SO_RCVTIMEO / SO_SNDTIMEO ran out
      return kSocketTimedOut;
    case ECONNREFUSED:
      return kSocketConnectionRefused;
    case EHOSTUNREACH:
      return kSocketHostUnreachable;
    default:
      return e;
  }
}

}  // namespace ql::platform
