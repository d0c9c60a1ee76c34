// A system socket handle and the socket error codes, in Winsock numbering on every system: what
// the socket object (Socket.h) and its system side (SocketSystem.h) both speak.
#pragma once

#include <cstdint>

namespace ql::platform {

// A system socket handle (a SOCKET on Windows, a file descriptor on POSIX).
using SocketHandle = std::uintptr_t;
inline constexpr SocketHandle kInvalidSocketHandle = ~SocketHandle{0};

// Error codes (Winsock numbering). Other system errors keep a code of their own; their text
// comes from SocketErrorText.
inline constexpr int kSocketNoError = 0;
inline constexpr int kSocketInterrupted = 10004;      // WSAEINTR
inline constexpr int kSocketAccessDenied = 10013;     // WSAEACCES
inline constexpr int kSocketInvalidArgument = 10022;  // WSAEINVAL
inline constexpr int kSocketTooManyOpen = 10024;      // WSAEMFILE
inline constexpr int kSocketWouldBlock = 10035;       // WSAEWOULDBLOCK
inline constexpr int kSocketNotASocket = 10038;       // WSAENOTSOCK: no system socket
inline constexpr int kSocketAddressInUse = 10048;     // WSAEADDRINUSE
inline constexpr int kSocketAddressNotAvail = 10049;  // WSAEADDRNOTAVAIL
inline constexpr int kSocketNetworkUnreachable = 10051;
inline constexpr int kSocketConnectionAborted = 10053;
inline constexpr int kSocketConnectionReset = 10054;  // WSAECONNRESET, also an orderly close
inline constexpr int kSocketNoBuffers = 10055;        // WSAENOBUFS
inline constexpr int kSocketNotConnected = 10057;     // WSAENOTCONN
inline constexpr int kSocketTimedOut = 10060;         // WSAETIMEDOUT
inline constexpr int kSocketConnectionRefused = 10061;
inline constexpr int kSocketHostUnreachable = 10065;
inline constexpr int kSocketLayerNotReady = 10091;  // WSASYSNOTREADY: Winsock did not start
inline constexpr int kSocketLineTooLong = 20001;    // ReadLine: longer than its limit

}  // namespace ql::platform
