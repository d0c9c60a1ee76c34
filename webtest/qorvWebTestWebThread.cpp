#include "webtest/qorvWebTestWebThread.h"

namespace ql {

std::shared_ptr<TWebAddressTest> WebAddressTest;

void InitWebTestModule(const WebAddressTestSettings& settings) {
  WebAddressTest = std::make_shared<TWebAddressTest>(settings);
}

void FinishWebTestModule() {
  WebAddressTest.reset();
}

void TWebTestHTTPInstance::Serve(const HttpRequest& request, HttpResponse& response) {
  // Which peers may ask at all is settled by the listener's allow list, before this runs.
  response.status = 504;
  if (request.method != "GET" && request.method != "POST") return;
  // The query is the target less its first character; "/" asks "status".
  const std::string_view target =
      request.uri == "/" ? std::string_view("/status") : std::string_view(request.uri);
  const std::string query(target.substr(target.empty() ? 0 : 1));
  response.headers.emplace_back("Content-type: text/plain");
  // The body is the engine's text once it is complete: a failure midway leaves it empty.
  std::string text;
  if (query == "stats") {
    FEngine->GetStatsText(text);
    response.status = 200;
  } else {
    response.status = FEngine->TestAddress(query, text);
    if (response.status < 400) Log(query);
  }
  // One query per connection: the thread may now wait long for the next, and should not keep
  // lists alive meanwhile that a reload replaces.
  FEngine->ReleaseThreadSnapshot();
  response.body = std::move(text);
}

InstanceFactory TWebTestHTTPDaemon::GetInstanceClass() const {
  std::shared_ptr<TWebAddressTest> engine = FEngine;
  return [engine] { return std::make_unique<TWebTestHTTPInstance>(engine); };
}

}  // namespace ql
