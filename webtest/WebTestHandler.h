// The address-test server: the HTTP framework's listener and connection classes bound to the
// address test engine, and the engine object of the process.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "httpd/HttpServerClasses.h"
#include "webtest/qorvWebTestLists.h"

namespace ql {

// The one engine of the process. Created by InitWebTestModule and released by
// FinishWebTestModule; connection threads hold their own reference, so one still answering
// when the program ends never sees a freed engine.
extern std::shared_ptr<TWebAddressTest> WebAddressTest;

void InitWebTestModule(const WebAddressTestSettings& settings);
void FinishWebTestModule();

// The query of a verdict route target, "/verdict/KIND=VALUE" with KIND one of url, domain and
// cookie in any case: "KIND=VALUE", the rest of the target as it stands. Nothing for any other
// target, which the design's routes answer.
std::optional<std::string_view> VerdictRouteQuery(std::string_view target);

// A connection: routes every request that is not a built-in route to the engine.
class TWebTestHTTPInstance : public TCustomHTTPInstanceThread {
 public:
  explicit TWebTestHTTPInstance(std::shared_ptr<TWebAddressTest> engine)
      : FEngine(std::move(engine)) {}
  std::string GetApplicationName() const override { return "DODUDir"; }
  // GET and POST: "/stats" (any first character, then "stats") gives the counters; any other
  // target, less its first character, is a query for the engine ("/" asks "status"); a verdict
  // route target is answered with the whole verdict as JSON, always 200. Answers below 400 are
  // logged. Any other method: 504 with an empty body.
  int HandleRequest(std::string_view Method, std::string_view URI,
                    std::string_view RemoteAddress) override;

 private:
  // The verdict route: the verdict on query as JSON.
  int AnswerVerdict(std::string_view query);

  std::shared_ptr<TWebAddressTest> FEngine;
};

// The listener of the service: port 21322 unless the settings name another.
class TWebTestHTTPDaemon : public TCustomHTTPDaemonThread {
 public:
  TWebTestHTTPDaemon(CreationKey key, const HttpDaemonSettings& settings,
                     std::shared_ptr<TWebAddressTest> engine)
      : TCustomHTTPDaemonThread(key, settings), FEngine(std::move(engine)) {}
  int GetPort() const override { return 21322; }
  InstanceFactory GetInstanceClass() const override;
  // Off the request path: counts kept after a failure to write them are tried again.
  void DoIdle() override { FEngine->RetryKeptCounts(); }

 private:
  std::shared_ptr<TWebAddressTest> FEngine;
};

}  // namespace ql
