// The routes every server of this framework answers itself, "/integrity-local" (the identity
// proof) and "/log" (the daemon log), in front of the server's own handler; and the handler's
// boundary: an exception becomes a 500 that keeps what the handler had put into the response,
// with "Processing request %s failed (reason: %s)" in the daemon log.
#pragma once

#include <string_view>

#include "httpd/DaemonLog.h"
#include "httpd/HttpExchange.h"

namespace ql {

void RouteRequest(const HttpRequest& request, HttpResponse& response,
                  std::string_view applicationName, DaemonLog& log, const HttpHandler& serve);

}  // namespace ql
