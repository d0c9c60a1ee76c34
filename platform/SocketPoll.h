// Many TCP client exchanges on one thread, for a helper that keeps requests in flight side by
// side without a thread for each: connections that never block, one wait for whichever of them
// (or an input pipe) can go on, and reads of that pipe.
//
// POSIX only: what uses it, the Squid helper, runs where Squid runs. Error codes are in the
// Winsock numbering of SocketHandle.h, as for TcpSocket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SocketHandle.h"

namespace ql::platform {

// A client connection whose operations return at once. Owns its system socket; the destructor
// closes it as Reset does.
class NonBlockingConnection {
 public:
  NonBlockingConnection() = default;
  ~NonBlockingConnection();
  NonBlockingConnection(NonBlockingConnection&& other) noexcept;
  NonBlockingConnection& operator=(NonBlockingConnection&& other) noexcept;
  NonBlockingConnection(const NonBlockingConnection&) = delete;
  NonBlockingConnection& operator=(const NonBlockingConnection&) = delete;

  // Creates a socket (close-on-exec) and starts connecting it to the IPv4 address (host order)
  // and port. True when the connection is made or under way; false with LastError set when it
  // failed at once. A connection that fails later says so through SendNow or ReceiveNow.
  bool Start(std::uint32_t address, std::uint16_t port);
  // Sends what the system takes of data now: the number of bytes taken. 0 with LastError
  // kSocketWouldBlock when it takes nothing yet (also while the connection is being made:
  // wait until the socket is writable); 0 with another code when the connection failed.
  // Never raises SIGPIPE.
  std::size_t SendNow(std::string_view data);
  // Appends to out what has arrived, up to 64 KiB: true when bytes came. False with LastError
  // kSocketWouldBlock when nothing has yet, kSocketConnectionReset when the peer closed (in
  // order or not), another code when the connection failed.
  bool ReceiveNow(std::string& out);
  // Closes the socket at once with a reset instead of the orderly close, for a client that has
  // read all it wants: no packets beyond the reset, and neither end keeps the connection in
  // TIME_WAIT. Safe to call twice.
  void Reset();

  bool IsOpen() const { return handle_ != kInvalidSocketHandle; }
  SocketHandle Handle() const { return handle_; }
  int LastError() const { return lastError_; }

 private:
  SocketHandle handle_ = kInvalidSocketHandle;
  int lastError_ = kSocketNoError;
};

// One handle to wait on: a socket, or a pipe such as standard input.
struct PollItem {
  SocketHandle handle = kInvalidSocketHandle;
  bool read = false;   // wait for data, a connection, or the peer's close
  bool write = false;  // wait until sending can go on (also: the connection was made or failed)
  bool ready = false;  // out: an asked condition holds, or the handle failed or hung up
};

// Waits until at least one item is ready or timeoutMs has passed (negative: no limit), and
// marks the ready ones. Returns kSocketNoError, also when the time ran out with none ready.
int PollSockets(std::vector<PollItem>& items, int timeoutMs);

// Standard input as a handle for PollSockets and ReadInput.
SocketHandle StandardInputHandle();
// One read of what has arrived on a pipe such as standard input, waiting only when nothing has:
// got = 0 with kSocketNoError at its end.
int ReadInput(SocketHandle input, char* dest, std::size_t size, std::size_t& got);

}  // namespace ql::platform
