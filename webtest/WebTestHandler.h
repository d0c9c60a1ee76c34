// The address-test server: its request handler as a value (the engine it is given, request in,
// response out), the HTTP framework's listener and connection classes bound to it, and the
// engine object of the process.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/HttpServerClasses.h"
#include "webtest/WebAddressTest.h"

namespace ql {

// The one engine of the process, as the design names it. Created by InitWebTestModule, which
// returns it for the program to hand to its listener, and released by FinishWebTestModule;
// connection threads hold their own reference, so one still answering when the program ends
// never sees a freed engine. Nothing on the query road reads this global.
extern std::shared_ptr<TWebAddressTest> WebAddressTest;

std::shared_ptr<TWebAddressTest> InitWebTestModule(const WebAddressTestSettings& settings);
void FinishWebTestModule();

// The name the identity proof mixes in.
inline constexpr std::string_view kWebTestApplicationName = "DODUDir";

// Where an answered query's log line goes.
using LogLine = std::function<void(std::string_view)>;

// One request of the service, past the built-in routes: GET and POST: "/stats" (any first
// character, then "stats") gives the counters; a verdict route target is answered with the
// whole verdict as JSON, always 200; "POST /verdicts" answers each line of requestBody so
// (VerdictBatch.h); any other target, less its first character, is a query for the engine ("/"
// asks "status"). Query answers below 400 are logged (not the counters' nor the list routes').
// Any other method: 504 with an empty body. Adds the response's header lines to headers, sets
// body and returns the status. request (when there is one) and port (the service's, as decimal
// text) tell the list routes (ListRoutes.h: "/lists/version", "/lists/filter", "/lists/names")
// who asks.
int AnswerWebTest(TWebAddressTest& engine, std::string_view method, std::string_view uri,
                  const HttpRequest* request, std::string_view port,
                  std::vector<std::string>& headers, std::string& body, const LogLine& log,
                  std::string_view requestBody = {});

// The handler value the service's listener holds: the built-in routes (the identity proof,
// "/log"), then AnswerWebTest on the engine it was given, logging into log.
HttpHandler WebTestHandler(std::shared_ptr<TWebAddressTest> engine, std::shared_ptr<DaemonLog> log,
                           std::string port = "21322");

// The query of a verdict route target, "/verdict/KIND=VALUE" with KIND one of url, domain and
// cookie in any case: "KIND=VALUE", the rest of the target as it stands. Nothing for any other
// target, which the design's routes answer.
std::optional<std::string_view> VerdictRouteQuery(std::string_view target);

// A connection in the design's named form: AnswerWebTest on its engine.
class TWebTestHTTPInstance : public TCustomHTTPInstanceThread {
 public:
  explicit TWebTestHTTPInstance(std::shared_ptr<TWebAddressTest> engine,
                                 std::string port = "21322")
      : FEngine(std::move(engine)), FPort(std::move(port)) {}
  std::string GetApplicationName() const override { return std::string(kWebTestApplicationName); }
  int HandleRequest(std::string_view Method, std::string_view URI,
                    std::string_view RemoteAddress) override;

 private:
  std::shared_ptr<TWebAddressTest> FEngine;
  std::string FPort;
};

// The listener of the service: port 21322 unless the settings name another.
class TWebTestHTTPDaemon : public TCustomHTTPDaemonThread {
 public:
  TWebTestHTTPDaemon(CreationKey key, const HttpDaemonSettings& settings,
                     std::shared_ptr<TWebAddressTest> engine)
      : TCustomHTTPDaemonThread(key, settings), FEngine(std::move(engine)) {}
  int GetPort() const override { return 21322; }
  InstanceFactory GetInstanceClass() const override;
  // The listener holds WebTestHandler: no connection object is made per request.
  HttpHandler GetHandler(std::shared_ptr<DaemonLog> log) const override;
  // Off the request path: counts kept after a failure to write them are tried again.
  void DoIdle() override { FEngine->RetryKeptCounts(); }

 private:
  std::shared_ptr<TWebAddressTest> FEngine;
};

}  // namespace ql
