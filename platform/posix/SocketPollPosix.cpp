/*
 * Makes TCP connections over IPv4 and moves bytes on them without blocking, and waits on many
 * sockets at once. A connection begins in Start, often still unfinished when that returns;
 * PollSockets then tells when a handle is worth trying, and SendNow or ReceiveNow does the
 * transfer or reports that it would block. Each connection owns its descriptor and keeps the last
 * outcome in lastError_, in the numbering of SocketErrorFromErrno. ReadInput is the plain read
 * beside them, and may block.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/SocketPoll.h"
#include "platform/posix/SocketErrno.h"

namespace ql::platform {

namespace {

int Fd(SocketHandle s) {
  return static_cast<int>(s);
}

int LastErrno() {
  return SocketErrorFromErrno(errno);
}

}  // namespace

NonBlockingConnection::~NonBlockingConnection() {
  Reset();
}

// The source gives up its handle, so only one object ever closes the descriptor; its lastError_
// stays as it was.
NonBlockingConnection::NonBlockingConnection(NonBlockingConnection&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalidSocketHandle)), lastError_(other.lastError_) {}

NonBlockingConnection& NonBlockingConnection::operator=(NonBlockingConnection&& other) noexcept {
  if (this != &other) {
    Reset();
    handle_ = std::exchange(other.handle_, kInvalidSocketHandle);
    lastError_ = other.lastError_;
  }
  return *this;
}

bool NonBlockingConnection::Start(std::uint32_t address, std::uint16_t port) {
  Reset();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    lastError_ = LastErrno();
    return false;
  }
  handle_ = static_cast<SocketHandle>(fd);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address);
  int r = 0;
  do {
    r = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } while (r != 0 && errno == EINTR);
  if (r == 0 || errno == EINPROGRESS) {
    lastError_ = kSocketNoError;
    return true;
  }
  // Saved before Reset, whose system calls may overwrite errno.
  lastError_ = LastErrno();
  Reset();
  return false;
}

// May take only part of data; the caller keeps the rest. MSG_NOSIGNAL turns a broken connection
// into EPIPE instead of a process-ending SIGPIPE.
std::size_t NonBlockingConnection::SendNow(std::string_view data) {
  if (!IsOpen()) {
    lastError_ = kSocketNotASocket;
    return 0;
  }
  for (;;) {
    const ssize_t n = ::send(Fd(handle_), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      lastError_ = kSocketNoError;
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    // A connection still being made takes nothing yet: Linux says EAGAIN, others ENOTCONN.
    lastError_ = errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN ? kSocketWouldBlock
                                                                             : LastErrno();
    return 0;
  }
}

// Appends at most 65536 bytes per call, leaving earlier content of out in place.
bool NonBlockingConnection::ReceiveNow(std::string& out) {
  if (!IsOpen()) {
    lastError_ = kSocketNotASocket;
    return false;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(Fd(handle_), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      lastError_ = kSocketNoError;
      return true;
    }
    // The peer's orderly end is reported as a reset too.
    if (n == 0) {
      lastError_ = kSocketConnectionReset;
      return false;
    }
    if (errno == EINTR) continue;
    // Tested first because LastErrno would turn EAGAIN into a timeout.
    lastError_ = errno == EAGAIN || errno == EWOULDBLOCK ? kSocketWouldBlock : LastErrno();
    return false;
  }
}

void NonBlockingConnection::Reset() {
  if (!IsOpen()) return;
  // Linger of zero seconds makes close drop unsent data and reset the connection instead of
  // waiting.
  const linger abort{1, 0};
  ::setsockopt(Fd(handle_), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(Fd(handle_));
  handle_ = kInvalidSocketHandle;
}

int PollSockets(std::vector<PollItem>& items, int timeoutMs) {
  // Kept from call to call: a helper waits once per round of its loop.
  thread_local std::vector<pollfd> fds;
  fds.resize(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    fds[i].fd = Fd(items[i].handle);
    fds[i].events = static_cast<short>((items[i].read ? POLLIN : 0) | (items[i].write ? POLLOUT : 0));
    items[i].ready = false;
  }
  int r = 0;
  do {
    r = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeoutMs < 0 ? -1 : timeoutMs);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return LastErrno();
  // Errors and hang-ups count as ready even if not asked for; after a timeout nothing is ready,
  // yet the result is still kSocketNoError.
  for (std::size_t i = 0; i < items.size(); ++i) items[i].ready = fds[i].revents != 0;
  return kSocketNoError;
}

SocketHandle StandardInputHandle() {
  return static_cast<SocketHandle>(STDIN_FILENO);
}

// Success with got at 0 means end of input, when size is not 0.
int ReadInput(SocketHandle input, char* dest, std::size_t size, std::size_t& got) {
  got = 0;
  for (;;) {
    const ssize_t n = ::read(Fd(input), dest, size);
    if (n >= 0) {
      got = static_cast<std::size_t>(n);
      return kSocketNoError;
    }
    if (errno != EINTR) return LastErrno();
  }
}

}  // namespace ql::platform
