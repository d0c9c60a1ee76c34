#include "webtest/qorvWebTestWebThread.h"

namespace ql {

std::shared_ptr<TWebAddressTest> WebAddressTest;

void InitWebTestModule(const WebAddressTestSettings& settings) {
  WebAddressTest = std::make_shared<TWebAddressTest>(settings);
}

void FinishWebTestModule() {
  WebAddressTest.reset();
}

int TWebTestHTTPInstance::HandleRequest(std::string_view Method, std::string_view URI,
                                        std::string_view /*RemoteAddress*/) {
  // Which peers may ask at all is settled by the listener's allow list, before this runs.
  int status = 504;
  std::string uri = URI == "/" ? std::string("/status") : std::string(URI);
  FOutputData.clear();
  FHeaders.clear();
  if (Method == "GET" || Method == "POST") {
    if (!uri.empty()) uri.erase(0, 1);
    std::string text;
    FHeaders.emplace_back("Content-type: text/plain");
    if (uri == "stats") {
      FEngine->GetStatsText(text);
      status = 200;
    } else {
      status = FEngine->TestAddress(uri, text);
      if (status < 400) Log(uri);
    }
    if (!text.empty()) FOutputData = std::move(text);
  }
  return status;
}

InstanceFactory TWebTestHTTPDaemon::GetInstanceClass() const {
  std::shared_ptr<TWebAddressTest> engine = FEngine;
  return [engine] { return std::make_unique<TWebTestHTTPInstance>(engine); };
}

}  // namespace ql
