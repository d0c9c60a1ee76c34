#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Clock.h"
#include "platform/SocketSystem.h"
#include "platform/posix/SocketErrno.h"

namespace ql::platform::socket_system {

namespace {

int Fd(SocketHandle s) {
  return static_cast<int>(s);
}

int LastErrno() {
  return SocketErrorFromErrno(errno);
}

int SetTimeout(SocketHandle s, int option, int milliseconds) {
  struct timeval tv {};
  tv.tv_sec = milliseconds / 1000;
  tv.tv_usec = (milliseconds % 1000) * 1000;
  return ::setsockopt(Fd(s), SOL_SOCKET, option, &tv, sizeof tv) == 0 ? kSocketNoError
                                                                      : LastErrno();
}

sockaddr_in MakeAddress(std::uint32_t address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address);
  return sa;
}

}  // namespace

int Create(SocketHandle& out) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return LastErrno();
  // Lets a restarted server bind while connections of its predecessor sit in TIME_WAIT. On
  // Linux this does not let anyone bind a port that another socket listens on.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  out = static_cast<SocketHandle>(fd);
  return kSocketNoError;
}

int SetLinger(SocketHandle s, bool on, int seconds) {
  struct linger l {};
  l.l_onoff = on ? 1 : 0;
  l.l_linger = seconds;
  return ::setsockopt(Fd(s), SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0 ? kSocketNoError
                                                                       : LastErrno();
}

int SetSendTimeout(SocketHandle s, int milliseconds) {
  return SetTimeout(s, SO_SNDTIMEO, milliseconds);
}

int SetReceiveTimeout(SocketHandle s, int milliseconds) {
  return SetTimeout(s, SO_RCVTIMEO, milliseconds);
}

int Bind(SocketHandle s, std::uint32_t address, std::uint16_t port) {
  const sockaddr_in sa = MakeAddress(address, port);
  return ::bind(Fd(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 ? kSocketNoError
                                                                               : LastErrno();
}

int Listen(SocketHandle s) {
  if (::listen(Fd(s), SOMAXCONN) != 0) return LastErrno();
  // Accept must never block: a connection that goes away between the wait and the accept
  // would otherwise hold the accepting thread until the next one arrives. Accepted sockets do
  // not inherit this on Linux.
  const int flags = ::fcntl(Fd(s), F_GETFL);
  if (flags < 0 || ::fcntl(Fd(s), F_SETFL, flags | O_NONBLOCK) != 0) return LastErrno();
  return kSocketNoError;
}

int SetAcceptWait(SocketHandle s, int milliseconds, bool& systemWaits) {
  // Blocking, with SO_RCVTIMEO bounding each accept: Linux wakes one waiting accept per
  // connection, so threads waiting together do not all wake for each one.
  systemWaits = false;
  const int flags = ::fcntl(Fd(s), F_GETFL);
  if (flags < 0 || ::fcntl(Fd(s), F_SETFL, flags & ~O_NONBLOCK) != 0) return LastErrno();
  const int code = SetTimeout(s, SO_RCVTIMEO, milliseconds);
  if (code != kSocketNoError) {
    ::fcntl(Fd(s), F_SETFL, flags);  // back to never blocking
    return code;
  }
  systemWaits = true;
  return kSocketNoError;
}

int Connect(SocketHandle s, std::uint32_t address, std::uint16_t port) {
  const sockaddr_in sa = MakeAddress(address, port);
  for (;;) {
    if (::connect(Fd(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0)
      return kSocketNoError;
    if (errno != EINTR) return LastErrno();
  }
}

int LocalPort(SocketHandle s, int& port) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(Fd(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return LastErrno();
  port = sa.sin_family == AF_INET ? ntohs(sa.sin_port) : 0;
  return kSocketNoError;
}

int PeerAddress(SocketHandle s, std::uint32_t& address) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(Fd(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return LastErrno();
  if (sa.sin_family != AF_INET) return 10047;
  address = ntohl(sa.sin_addr.s_addr);
  return kSocketNoError;
}

int Wait(SocketHandle s, bool forWrite, int timeoutMs, bool& ready) {
  ready = false;
  // poll, not select: descriptors above FD_SETSIZE are normal with hundreds of connections.
  const std::int64_t end = MonotonicMillis() + timeoutMs;
  for (;;) {
    pollfd p{};
    p.fd = Fd(s);
    p.events = forWrite ? POLLOUT : POLLIN;
    const std::int64_t left = end - MonotonicMillis();
    const int r = ::poll(&p, 1, static_cast<int>(left > 0 ? left : 0));
    if (r > 0) {
      if (p.revents & POLLNVAL) return kSocketNotASocket;
      // Errors and hang-ups count as ready: the next call reports what happened.
      ready = true;
      return kSocketNoError;
    }
    if (r == 0) return kSocketNoError;
    if (errno != EINTR) return LastErrno();
  }
}

int Accept(SocketHandle s, SocketHandle& out, std::uint32_t& peer) {
  for (;;) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    const int fd = ::accept4(Fd(s), reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
      out = static_cast<SocketHandle>(fd);
      peer = sa.sin_family == AF_INET ? ntohl(sa.sin_addr.s_addr) : 0;
      return kSocketNoError;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kSocketWouldBlock;
    if (errno != EINTR) return LastErrno();
  }
}

int Receive(SocketHandle s, char* dest, std::size_t size, std::size_t& received) {
  received = 0;
  for (;;) {
    const ssize_t n = ::recv(Fd(s), dest, size, 0);
    if (n > 0) {
      received = static_cast<std::size_t>(n);
      return kSocketNoError;
    }
    if (n == 0) return size == 0 ? kSocketNoError : kSocketConnectionReset;
    if (errno != EINTR) return LastErrno();
  }
}

int ReceiveArrived(SocketHandle s, char* dest, std::size_t size, std::size_t& received) {
  received = 0;
  for (;;) {
    const ssize_t n = ::recv(Fd(s), dest, size, MSG_DONTWAIT);
    if (n > 0) {
      received = static_cast<std::size_t>(n);
      return kSocketNoError;
    }
    if (n == 0) return size == 0 ? kSocketNoError : kSocketConnectionReset;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kSocketWouldBlock;
    if (errno != EINTR) return LastErrno();
  }
}

int Send(SocketHandle s, const char* data, std::size_t size, std::size_t& sent) {
  sent = 0;
  for (;;) {
    const ssize_t n = ::send(Fd(s), data, size, MSG_NOSIGNAL);
    if (n >= 0) {
      sent = static_cast<std::size_t>(n);
      return kSocketNoError;
    }
    if (errno != EINTR) return LastErrno();
  }
}

void ShutdownSend(SocketHandle s) {
  ::shutdown(Fd(s), SHUT_WR);
}

void DiscardInput(SocketHandle s) {
  char buf[4096];
  // Bounded: a peer that keeps sending cannot hold the closing thread here.
  for (int i = 0; i < 64; ++i) {
    const ssize_t n = ::recv(Fd(s), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
}

void Close(SocketHandle s) {
  ::close(Fd(s));
}

}  // namespace ql::platform::socket_system
