// The routes that hand the lists to the browsers on this machine in their compact forms
// (CompactLists.h): "/lists/version", "/lists/filter" and "/lists/names". They answer only a
// request addressed to the service by its own address (a Host of the loopback address and the
// service's port) that no web page sent (no Origin but an extension's): a page cannot read the
// lists through a name that its site rebinds to this machine.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/HttpExchange.h"

namespace ql {

class TWebAddressTest;

// Whether the request names the service itself (port: the service's, as decimal text) and comes
// from no web page.
bool AddressedToService(const HttpRequest& request, std::string_view port);

// The answer of a list route, when query (the target less its first character) is one: its
// status, with the header lines and the body filled in. Nothing for any other query.
std::optional<int> ServeListRoute(TWebAddressTest& engine, std::string_view query,
                                  const HttpRequest* request, std::string_view port,
                                  std::vector<std::string>& headers, std::string& body);

}  // namespace ql
