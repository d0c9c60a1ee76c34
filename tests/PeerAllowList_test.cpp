/*
 * Runs a table of IPv4 network texts through the parser and checks those that parse against one
 * host address.
 */
#include "httpd/PeerAllowList.h"

#include <gtest/gtest.h>

#include "platform/Socket.h"

namespace ql {
namespace {

TEST(PeerAllowList, NetworksParseAndContain) {
  struct Case {
    const char* network;
    const char* host;
    bool valid;
    bool contains;
  } cases[] = {
      {"127.0.0.0/8", "127.1.2.3", true, true},
      {"127.0.0.0/8", "128.0.0.1", true, false},
      {"10.1.2.3", "10.1.2.3", true, true},
      {"10.1.2.3", "10.1.2.4", true, false},
      {"10.1.2.3/24", "10.1.2.200", true, true},
      {"0.0.0.0/0", "8.8.8.8", true, true},
      {"1.2.3.4/33", "", false, false},
      {"1.2.3.4/", "", false, false},
      {"1.2.3/8", "", false, false},
      {"1.2.3.4/x", "", false, false},
  };
  for (const auto& c : cases) {
    const auto n = IPv4Network::Parse(c.network);
    EXPECT_EQ(n.has_value(), c.valid) << c.network;
    // Rows to be refused have an empty host, which must not reach the dereference below.
    if (n && c.valid) {
      EXPECT_EQ(n->Contains(*platform::ParseIPv4(c.host)), c.contains) << c.host;
    }
  }
}

}  // namespace
}  // namespace ql
