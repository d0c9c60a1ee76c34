// The one thing a connection thread asks of its listener: an accept round. The connection pool
// reaches the listener through this interface alone.
#pragma once

#include <cstdint>

#include "platform/Socket.h"

namespace ql {

class AcceptSource {
 public:
  virtual ~AcceptSource() = default;
  // One round: waits a short while (about 100 ms; less when paused, stopping or at the
  // connection cap) for a connection. The accepted connection, with its peer's IPv4 address in
  // peer, or an invalid handle.
  virtual platform::SocketHandle AcceptRound(std::uint32_t& peer) = 0;
};

}  // namespace ql
