#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>

#include "platform/Debug.h"
#include "platform/Socket.h"
#include "platform/SocketSystem.h"

namespace ql::platform::socket_system {

namespace {

// Winsock 2.2 is started once per process, on the first socket call, and left running until the
// process ends (the system releases it then).
class WinsockStartup {
 public:
  WinsockStartup() {
    WSADATA data{};
    error_ = WSAStartup(MAKEWORD(2, 2), &data);
    if (error_ == 0 && (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 2)) {
      WSACleanup();
      error_ = kSocketLayerNotReady;
    }
    if (error_ != 0) {
      error_ = kSocketLayerNotReady;
      DebugOutput(SocketErrorText(kSocketLayerNotReady));
    }
  }
  int error() const { return error_; }

 private:
  int error_ = 0;
};

int StartupError() {
  static const WinsockStartup startup;
  return startup.error();
}

SOCKET Raw(SocketHandle s) {
  return static_cast<SOCKET>(s);
}

int LastError() {
  const int e = WSAGetLastError();
  return e == 0 ? kSocketNotASocket : e;
}

sockaddr_in MakeAddress(std::uint32_t address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address);
  return sa;
}

int SetTimeout(SocketHandle s, int option, int milliseconds) {
  const DWORD ms = static_cast<DWORD>(milliseconds < 0 ? 0 : milliseconds);
  return setsockopt(Raw(s), SOL_SOCKET, option, reinterpret_cast<const char*>(&ms), sizeof ms) == 0
             ? kSocketNoError
             : LastError();
}

int ClampLength(std::size_t size) {
  return size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

}  // namespace

int Create(SocketHandle& out) {
  if (const int e = StartupError(); e != 0) return e;
  const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  if (s == INVALID_SOCKET) return LastError();
  // Not inherited by child processes.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  // Nobody else may bind the port while we hold it (SO_REUSEADDR would allow exactly that on
  // Windows, so it is never set).
  BOOL on = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  out = static_cast<SocketHandle>(s);
  return kSocketNoError;
}

int SetLinger(SocketHandle s, bool on, int seconds) {
  linger l{};
  l.l_onoff = on ? 1 : 0;
  l.l_linger = static_cast<u_short>(seconds < 0 ? 0 : (seconds > 65535 ? 65535 : seconds));
  return setsockopt(Raw(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l) == 0
             ? kSocketNoError
             : LastError();
}

int SetSendTimeout(SocketHandle s, int milliseconds) {
  return SetTimeout(s, SO_SNDTIMEO, milliseconds);
}

int SetReceiveTimeout(SocketHandle s, int milliseconds) {
  return SetTimeout(s, SO_RCVTIMEO, milliseconds);
}

int Bind(SocketHandle s, std::uint32_t address, std::uint16_t port) {
  const sockaddr_in sa = MakeAddress(address, port);
  return bind(Raw(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 ? kSocketNoError
                                                                              : LastError();
}

int Listen(SocketHandle s) {
  if (listen(Raw(s), SOMAXCONN) != 0) return LastError();
  // Accept must never block: a connection that goes away between the wait and the accept
  // would otherwise hold the accepting thread until the next one arrives.
  u_long nonBlocking = 1;
  return ioctlsocket(Raw(s), FIONBIO, &nonBlocking) == 0 ? kSocketNoError : LastError();
}

int Connect(SocketHandle s, std::uint32_t address, std::uint16_t port) {
  const sockaddr_in sa = MakeAddress(address, port);
  return connect(Raw(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 ? kSocketNoError
                                                                                 : LastError();
}

int LocalPort(SocketHandle s, int& port) {
  sockaddr_in sa{};
  int len = sizeof sa;
  if (getsockname(Raw(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return LastError();
  port = sa.sin_family == AF_INET ? ntohs(sa.sin_port) : 0;
  return kSocketNoError;
}

int PeerAddress(SocketHandle s, std::uint32_t& address) {
  sockaddr_in sa{};
  int len = sizeof sa;
  if (getpeername(Raw(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return LastError();
  if (sa.sin_family != AF_INET) return WSAEAFNOSUPPORT;
  address = ntohl(sa.sin_addr.s_addr);
  return kSocketNoError;
}

int Wait(SocketHandle s, bool forWrite, int timeoutMs, bool& ready) {
  ready = false;
  // fd_set on Windows is a list of handles, not a bit map: no FD_SETSIZE limit on values.
  fd_set set;
  FD_ZERO(&set);
  FD_SET(Raw(s), &set);
  fd_set errors;
  FD_ZERO(&errors);
  FD_SET(Raw(s), &errors);
  timeval tv{};
  tv.tv_sec = timeoutMs / 1000;
  tv.tv_usec = (timeoutMs % 1000) * 1000;
  const int r = select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, &errors, &tv);
  if (r == SOCKET_ERROR) return LastError();
  // An error condition counts as ready: the next call reports what happened.
  ready = r > 0;
  return kSocketNoError;
}

int SetAcceptWait(SocketHandle /*s*/, int /*milliseconds*/, bool& systemWaits) {
  // accept takes no time-out here; the socket stays non-blocking and the caller waits first.
  systemWaits = false;
  return kSocketNoError;
}

int Accept(SocketHandle s, SocketHandle& out, std::uint32_t& peer) {
  sockaddr_in sa{};
  int len = sizeof sa;
  const SOCKET a = accept(Raw(s), reinterpret_cast<sockaddr*>(&sa), &len);
  if (a == INVALID_SOCKET) return LastError();
  peer = sa.sin_family == AF_INET ? ntohl(sa.sin_addr.s_addr) : 0;
  SetHandleInformation(reinterpret_cast<HANDLE>(a), HANDLE_FLAG_INHERIT, 0);
  // Accepted sockets inherit the listener's non-blocking mode on Windows; ours block (with
  // their time-outs).
  u_long nonBlocking = 0;
  ioctlsocket(a, FIONBIO, &nonBlocking);
  out = static_cast<SocketHandle>(a);
  return kSocketNoError;
}

int Receive(SocketHandle s, char* dest, std::size_t size, std::size_t& received) {
  received = 0;
  const int n = recv(Raw(s), dest, ClampLength(size), 0);
  if (n > 0) {
    received = static_cast<std::size_t>(n);
    return kSocketNoError;
  }
  if (n == 0) return size == 0 ? kSocketNoError : kSocketConnectionReset;
  return LastError();
}

int ReceiveArrived(SocketHandle s, char* dest, std::size_t size, std::size_t& received) {
  received = 0;
  // The socket blocks; ask first whether anything has arrived.
  u_long available = 0;
  if (ioctlsocket(Raw(s), FIONREAD, &available) != 0) return LastError();
  if (available == 0) return kSocketWouldBlock;
  return Receive(s, dest, size, received);
}

int Send(SocketHandle s, const char* data, std::size_t size, std::size_t& sent) {
  sent = 0;
  const int n = send(Raw(s), data, ClampLength(size), 0);
  if (n == SOCKET_ERROR) return LastError();
  sent = static_cast<std::size_t>(n);
  return kSocketNoError;
}

void ShutdownSend(SocketHandle s) {
  shutdown(Raw(s), SD_SEND);
}

void DiscardInput(SocketHandle s) {
  char buf[4096];
  for (int i = 0; i < 64; ++i) {
    u_long available = 0;
    if (ioctlsocket(Raw(s), FIONREAD, &available) != 0 || available == 0) break;
    const int want =
        available < sizeof buf ? static_cast<int>(available) : static_cast<int>(sizeof buf);
    if (recv(Raw(s), buf, want, 0) <= 0) break;
  }
}

void Close(SocketHandle s) {
  closesocket(Raw(s));
}

}  // namespace ql::platform::socket_system
