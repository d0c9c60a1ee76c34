// The routes of every server: the built-in "/integrity-local" and "/log", then the server's own
// HandleRequest.
#include <exception>

#include "httpd/ConnectionPool.h"
#include "httpd/kvoIntegrityCheck.h"
#include "httpd/kvoWebThreads.h"
#include "support/AsciiText.h"

namespace ql {

int TCustomHTTPInstanceThread::Route(const HttpRequest& request, std::string_view remoteAddress) {
  if (request.uri == "/integrity-local") {
    FHeaders.push_back("Content-type: text/plain");
    FOutputData += IntegrityProof(GetApplicationName());
    return 200;
  }
  if (request.uri == "/log") {
    // Shared with the log and every other reader: a reader that is slow to take it costs no
    // copy of the log.
    FHeaders.push_back("Content-type: text/plain");
    FLogAnswer = FDaemon->log.Snapshot();
    return 200;
  }
  try {
    return HandleRequest(request.method, request.uri, remoteAddress);
  } catch (const std::exception& e) {
    Log(FormatText("Processing request %s failed (reason: %s)", {request.uri, e.what()}));
  } catch (...) {
    Log(FormatText("Processing request %s failed (reason: %s)", {request.uri, "unknown error"}));
  }
  return 500;
}

}  // namespace ql
