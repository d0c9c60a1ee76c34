// The address-test server: the HTTP framework's listener and connection classes bound to the
// address test engine, and the engine object of the process.
#pragma once

#include <memory>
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

// A connection: routes every request that is not a built-in route to the engine.
class TWebTestHTTPInstance : public TCustomHTTPInstanceThread {
 public:
  explicit TWebTestHTTPInstance(std::shared_ptr<TWebAddressTest> engine,
                                std::string port = "21322")
      : FEngine(std::move(engine)), FPort(std::move(port)) {}
  std::string GetApplicationName() const override { return "DODUDir"; }
  // GET and POST: "/stats" (any first character, then "stats") gives the counters; any other
  // target, less its first character, is a query for the engine ("/" asks "status"). Answers
  // below 400 are logged. "/lists/version", "/lists/filter" and "/lists/names" hand the lists
  // to this machine's browsers (ListRoutes.h). Any other method: 504 with an empty body.
  int HandleRequest(std::string_view Method, std::string_view URI,
                    std::string_view RemoteAddress) override;

 private:
  std::shared_ptr<TWebAddressTest> FEngine;
  std::string FPort;  // the listener's port, as decimal text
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
