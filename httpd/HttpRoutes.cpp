#include "httpd/HttpRoutes.h"

#include <exception>
#include <memory>
#include <utility>

#include "httpd/IdentityProof.h"
#include "support/AsciiText.h"

namespace ql {

void RouteRequest(const HttpRequest& request, HttpResponse& response,
                  std::string_view applicationName, DaemonLog& log, const HttpHandler& serve) {
  if (request.uri == "/integrity-local") {
    response.headers.push_back("Content-type: text/plain");
    response.body = IntegrityProof(applicationName);
    return;
  }
  if (request.uri == "/log") {
    // Shared with the log and every other reader: a reader that is slow to take it costs no
    // copy of the log.
    response.headers.push_back("Content-type: text/plain");
    std::shared_ptr<const DaemonLogSnapshot> snapshot = log.Snapshot();
    response.bodyPieces = snapshot->Pieces();
    response.bodyOwner = std::move(snapshot);
    return;
  }
  // The request handler's boundary: whatever it throws is answered, never passed on.
  try {
    serve(request, response);
    return;
  } catch (const std::exception& e) {
    log.AppendNow(FormatText("Processing request %s failed (reason: %s)", {request.uri, e.what()}));
  } catch (...) {  // the request handler's boundary: a failure of any type is a 500
    log.AppendNow(
        FormatText("Processing request %s failed (reason: %s)", {request.uri, "unknown error"}));
  }
  response.status = 500;
}

}  // namespace ql
