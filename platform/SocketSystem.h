// The system side of TcpSocket (Socket.h): thin calls implemented once per system in
// posix/SocketPosix.cpp and win32/SocketWin32.cpp. Internal to platform/.
//
// Every function returns an error code in the Winsock numbering of SocketHandle.h (0 = success).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/SocketHandle.h"

namespace ql::platform::socket_system {

// A new IPv4 stream socket (close-on-exec / not inherited), with the address-reuse rules of
// Socket.h applied.
int Create(SocketHandle& out);
int SetLinger(SocketHandle s, bool on, int seconds);
int SetSendTimeout(SocketHandle s, int milliseconds);
int SetReceiveTimeout(SocketHandle s, int milliseconds);
// address in host order.
int Bind(SocketHandle s, std::uint32_t address, std::uint16_t port);
int Listen(SocketHandle s);
int Connect(SocketHandle s, std::uint32_t address, std::uint16_t port);
int LocalPort(SocketHandle s, int& port);
int PeerAddress(SocketHandle s, std::uint32_t& address);
// Waits until readable (or writable) for at most timeoutMs (>= 0); ready tells which.
int Wait(SocketHandle s, bool forWrite, int timeoutMs, bool& ready);
// Makes Accept on a listening socket wait up to milliseconds for a connection inside the system,
// where every thread waiting at once is handed a connection of its own. systemWaits is false
// where the system cannot do that (the caller then waits before accepting).
int SetAcceptWait(SocketHandle s, int milliseconds, bool& systemWaits);
// peer receives the peer's IPv4 address in host order (0 when it is not IPv4).
int Accept(SocketHandle s, SocketHandle& out, std::uint32_t& peer);
// One receive. received == 0 with code 0 never happens: an orderly close is
// kSocketConnectionReset.
int Receive(SocketHandle s, char* dest, std::size_t size, std::size_t& received);
// One receive of what has arrived already, without waiting: kSocketWouldBlock when nothing has.
int ReceiveArrived(SocketHandle s, char* dest, std::size_t size, std::size_t& received);
// One send (may be partial); never raises SIGPIPE.
int Send(SocketHandle s, const char* data, std::size_t size, std::size_t& sent);
void ShutdownSend(SocketHandle s);
// Reads and drops, without waiting, whatever input has already arrived.
void DiscardInput(SocketHandle s);
void Close(SocketHandle s);

}  // namespace ql::platform::socket_system
