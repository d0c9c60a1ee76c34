#include "webtest/ListRoutes.h"

#include <array>

#include "support/AsciiText.h"
#include "webtest/CompactLists.h"
#include "webtest/WebAddressTest.h"

namespace ql {

bool AddressedToService(const HttpRequest& request, std::string_view port) {
  if (request.hosts.size() != 1 || request.origins.size() > 1) return false;
  const std::string host = AsciiUpper(request.hosts.front());
  bool named = false;
  for (const std::string_view own : {"127.0.0.1:", "[::1]:", "LOCALHOST:"})
    named = named || (host.size() == own.size() + port.size() && StartsWith(host, own) &&
                      host.compare(own.size(), std::string::npos, port) == 0);
  if (!named) return false;
  if (request.origins.empty()) return true;
  // An extension's pages and workers send their own origin; a web page sends its site's (or
  // "null").
  const std::string_view origin = request.origins.front();
  return StartsWithIgnoreCase(origin, "moz-extension://") ||
         StartsWithIgnoreCase(origin, "chrome-extension://");
}

std::optional<int> ServeListRoute(TWebAddressTest& engine, std::string_view query,
                                  const HttpRequest* request, std::string_view port,
                                  std::vector<std::string>& headers, std::string& body) {
  constexpr std::array<std::string_view, 3> kRoutes = {"lists/version", "lists/filter",
                                                       "lists/names"};
  std::size_t route = 0;
  while (route < kRoutes.size() && kRoutes[route] != query) ++route;
  if (route == kRoutes.size()) return std::nullopt;
  if (!request || !AddressedToService(*request, port)) {
    headers.emplace_back("Content-type: text/plain");
    body = "only for this machine's own clients, at " + std::string("127.0.0.1:") +
           std::string(port);
    return 403;
  }
  headers.emplace_back("Cache-Control: no-store");
  if (route == 0) {
    headers.emplace_back("Content-type: application/json");
    body = "{\"version\":\"" + engine.ListsVersion() + "\"}";
    return 200;
  }
  const std::shared_ptr<const CompactLists> compact = engine.CompactForm();
  if (route == 1) {
    headers.emplace_back("Content-type: application/octet-stream");
    body = compact->filterBody;
  } else {
    headers.emplace_back("Content-type: application/json");
    body = compact->namesBody;
  }
  return 200;
}

}  // namespace ql
