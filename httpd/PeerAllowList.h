// Which peers the HTTP daemon serves: a list of IPv4 networks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Status.h"

namespace ql {

// An IPv4 network for the peer allow list.
struct IPv4Network {
  std::uint32_t address = 0;  // host order, host bits cleared
  std::uint32_t mask = 0;
  // "a.b.c.d/n" with n in 0..32, or "a.b.c.d" (a /32).
  static std::optional<IPv4Network> Parse(std::string_view text);
  bool Contains(std::uint32_t host) const { return (host & mask) == address; }
};

// An immutable list of networks; safe to read from any number of threads.
class PeerAllowList {
 public:
  // Nothing when an entry is not a network; status (when given) then says which, as invalid
  // input "Not an IPv4 network: <entry>".
  static std::optional<PeerAllowList> Parse(const std::vector<std::string>& networks,
                                            platform::Status* status = nullptr);
  // Whether a peer (dotted IPv4 text) is in one of the networks; false for anything else.
  bool Allows(std::string_view dottedPeer) const;
  // The same for an address in host order.
  bool Allows(std::uint32_t peer) const;

 private:
  std::vector<IPv4Network> networks_;
};

}  // namespace ql
