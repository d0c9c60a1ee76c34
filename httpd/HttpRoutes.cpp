// The routes of every server: the built-in "/integrity-local" and "/log", then the server's own
// Serve; and the default Serve, which hands the request to HandleRequest.
#include <exception>
#include <stdexcept>
#include <utility>

#include "httpd/ConnectionPool.h"
#include "httpd/kvoIntegrityCheck.h"
#include "httpd/kvoWebThreads.h"
#include "support/AsciiText.h"

namespace ql {

HttpResponse TCustomHTTPInstanceThread::Route(const HttpRequest& request) {
  HttpResponse response;
  if (request.uri == "/integrity-local") {
    response.headers.push_back("Content-type: text/plain");
    response.body = IntegrityProof(GetApplicationName());
    return response;
  }
  if (request.uri == "/log") {
    // Shared with the log and every other reader: a reader that is slow to take it costs no
    // copy of the log.
    response.headers.push_back("Content-type: text/plain");
    std::shared_ptr<const DaemonLogSnapshot> log = FDaemon->log.Snapshot();
    response.bodyPieces = log->Pieces();
    response.bodyOwner = std::move(log);
    return response;
  }
  try {
    Serve(request, response);
    return response;
  } catch (const std::exception& e) {
    Log(FormatText("Processing request %s failed (reason: %s)", {request.uri, e.what()}));
  } catch (...) {
    Log(FormatText("Processing request %s failed (reason: %s)", {request.uri, "unknown error"}));
  }
  response.status = 500;
  return response;
}

void TCustomHTTPInstanceThread::Serve(const HttpRequest& request, HttpResponse& response) {
  FInputData = request.body;
  FHeaders.clear();
  FOutputData.clear();
  // What HandleRequest produced goes into the response also when it throws.
  struct Collect {
    TCustomHTTPInstanceThread& instance;
    HttpResponse& response;
    ~Collect() {
      response.headers = std::move(instance.FHeaders);
      response.body = std::move(instance.FOutputData);
      instance.FHeaders.clear();
      instance.FOutputData.clear();
      instance.FInputData.clear();
    }
  } collect{*this, response};
  response.status = HandleRequest(request.method, request.uri, request.remoteAddress);
}

int TCustomHTTPInstanceThread::HandleRequest(std::string_view, std::string_view, std::string_view) {
  throw std::logic_error("no request handler");
}

}  // namespace ql
