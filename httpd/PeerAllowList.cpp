#include "httpd/PeerAllowList.h"

#include "platform/Socket.h"
#include "support/AsciiText.h"

namespace ql {

std::optional<IPv4Network> IPv4Network::Parse(std::string_view text) {
  int bits = 32;
  const std::size_t slash = text.find('/');
  if (slash != std::string_view::npos) {
    const std::string_view b = text.substr(slash + 1);
    if (b.size() > 2) return std::nullopt;  // "/032" is not a prefix length
    const std::optional<std::uint64_t> length = ParseDecimal(b, 32);
    if (!length) return std::nullopt;
    bits = static_cast<int>(*length);
    text = text.substr(0, slash);
  }
  const auto address = platform::ParseIPv4(text);
  if (!address) return std::nullopt;
  IPv4Network n;
  n.mask = bits == 0 ? 0u : ~std::uint32_t{0} << (32 - bits);
  n.address = *address & n.mask;
  return n;
}

std::optional<PeerAllowList> PeerAllowList::Parse(const std::vector<std::string>& networks,
                                                  platform::Status* status) {
  if (status) *status = platform::Status::OK();
  PeerAllowList list;
  for (const std::string& text : networks) {
    const auto n = IPv4Network::Parse(text);
    if (!n) {
      if (status) *status = platform::Status::InvalidInput("Not an IPv4 network: " + text);
      return std::nullopt;
    }
    list.networks_.push_back(*n);
  }
  return list;
}

bool PeerAllowList::Allows(std::string_view dottedPeer) const {
  const auto peer = platform::ParseIPv4(dottedPeer);
  return peer && Allows(*peer);
}

bool PeerAllowList::Allows(std::uint32_t peer) const {
  for (const IPv4Network& n : networks_)
    if (n.Contains(peer)) return true;
  return false;
}

}  // namespace ql
