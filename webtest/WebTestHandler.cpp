#include "webtest/WebTestHandler.h"

#include "support/AsciiText.h"
#include "webtest/VerdictJson.h"

namespace ql {

std::shared_ptr<TWebAddressTest> WebAddressTest;

void InitWebTestModule(const WebAddressTestSettings& settings) {
  WebAddressTest = std::make_shared<TWebAddressTest>(settings);
}

void FinishWebTestModule() {
  WebAddressTest.reset();
}

std::optional<std::string_view> VerdictRouteQuery(std::string_view target) {
  constexpr std::string_view kPrefix = "/verdict/";
  if (!StartsWith(target, kPrefix)) return std::nullopt;
  const std::string_view query = target.substr(kPrefix.size());
  const std::size_t eq = query.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string kind = AsciiUpper(query.substr(0, eq));
  if (kind != "URL" && kind != "DOMAIN" && kind != "COOKIE") return std::nullopt;
  return query;
}

int TWebTestHTTPInstance::HandleRequest(std::string_view Method, std::string_view URI,
                                        std::string_view) {
  // Which peers may ask at all is settled by the listener's allow list, before this runs.
  if (Method != "GET" && Method != "POST") return 504;
  // The query is the target less its first character; "/" asks "status".
  const std::string_view target = URI == "/" ? std::string_view("/status") : URI;
  if (const std::optional<std::string_view> asked = VerdictRouteQuery(target))
    return AnswerVerdict(*asked);
  const std::string query(target.substr(target.empty() ? 0 : 1));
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

int TWebTestHTTPInstance::AnswerVerdict(std::string_view query) {
  FHeaders.emplace_back("Content-type: application/json");
  const Verdict verdict = FEngine->Judge(query);
  // Logged as the design's routes log an answered query: the target less its first character.
  if (PlainAnswerOf(verdict).status < 400) Log("verdict/" + std::string(query));
  FEngine->ReleaseThreadSnapshot();
  FOutputData = VerdictJson(verdict);
  return 200;
}

InstanceFactory TWebTestHTTPDaemon::GetInstanceClass() const {
  std::shared_ptr<TWebAddressTest> engine = FEngine;
  return [engine] { return std::make_unique<TWebTestHTTPInstance>(engine); };
}

}  // namespace ql
