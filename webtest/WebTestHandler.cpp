#include "webtest/WebTestHandler.h"

#include "webtest/ListRoutes.h"

namespace ql {

std::shared_ptr<TWebAddressTest> WebAddressTest;

void InitWebTestModule(const WebAddressTestSettings& settings) {
  WebAddressTest = std::make_shared<TWebAddressTest>(settings);
}

void FinishWebTestModule() {
  WebAddressTest.reset();
}

int TWebTestHTTPInstance::HandleRequest(std::string_view Method, std::string_view URI,
                                        std::string_view) {
  // Which peers may ask at all is settled by the listener's allow list, before this runs.
  if (Method != "GET" && Method != "POST") return 504;
  // The query is the target less its first character; "/" asks "status".
  const std::string_view target = URI == "/" ? std::string_view("/status") : URI;
  const std::string query(target.substr(target.empty() ? 0 : 1));
  if (const auto listed = ServeListRoute(*FEngine, query, FRequest, FPort, FHeaders, FOutputData))
    return *listed;
  FHeaders.emplace_back("Content-type: text/plain");
  // The body is the engine's text once it is complete: a failure midway leaves it empty.
  std::string text;
  int status = 200;
  if (query == "stats") {
    FEngine->GetStatsText(text);
  } else {
    status = FEngine->TestAddress(query, text);
    if (status < 400) Log(query);
  }
  // One query per connection: the thread may now wait long for the next, and should not keep
  // lists alive meanwhile that a reload replaces.
  FEngine->ReleaseThreadSnapshot();
  FOutputData = std::move(text);
  return status;
}

InstanceFactory TWebTestHTTPDaemon::GetInstanceClass() const {
  std::shared_ptr<TWebAddressTest> engine = FEngine;
  return [engine, port = Port()] { return std::make_unique<TWebTestHTTPInstance>(engine, port); };
}

}  // namespace ql
