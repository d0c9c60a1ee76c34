#include "webtest/WebTestHandler.h"

#include "httpd/HttpRoutes.h"
#include "support/AsciiText.h"
#include "webtest/ListRoutes.h"
#include "webtest/VerdictBatch.h"
#include "webtest/VerdictJson.h"

namespace ql {

std::shared_ptr<TWebAddressTest> WebAddressTest;

std::shared_ptr<TWebAddressTest> InitWebTestModule(const WebAddressTestSettings& settings) {
  WebAddressTest = std::make_shared<TWebAddressTest>(settings);
  return WebAddressTest;
}

void FinishWebTestModule() {
  WebAddressTest.reset();
}

std::optional<std::string_view> VerdictRouteQuery(std::string_view target) {
  constexpr std::string_view kPrefix = "/verdict/";
  if (!StartsWith(target, kPrefix)) return std::nullopt;
  const std::string_view query = target.substr(kPrefix.size());
  const QueryKind kind = QueryKindOf(query);
  if (kind == QueryKind::kNoEquals || kind == QueryKind::kUnknown) return std::nullopt;
  return query;
}

namespace {

// The verdict route: the verdict on query as JSON, always 200.
int AnswerVerdict(TWebAddressTest& engine, std::string_view query,
                  std::vector<std::string>& headers, std::string& body, const LogLine& log) {
  headers.emplace_back("Content-type: application/json");
  std::string json = AnswerOneVerdict(engine, query, log);
  engine.ReleaseThreadSnapshot();
  body = std::move(json);
  return 200;
}

}  // namespace

int AnswerWebTest(TWebAddressTest& engine, std::string_view method, std::string_view uri,
                  const HttpRequest* request, std::string_view port,
                  std::vector<std::string>& headers, std::string& body, const LogLine& log,
                  std::string_view requestBody) {
  // Which peers may ask at all is settled by the listener's allow list, before this runs.
  if (method != "GET" && method != "POST") return 504;
  // The query is the target less its first character; "/" asks "status".
  const std::string_view target = uri == "/" ? std::string_view("/status") : uri;
  if (const std::optional<std::string_view> asked = VerdictRouteQuery(target))
    return AnswerVerdict(engine, *asked, headers, body, log);
  if (method == kVerdictBatchMethod && target == kVerdictBatchTarget)
    return AnswerVerdictBatch(engine, requestBody, engine.Settings().maxVerdictsPerExchange,
                              headers, body, log);
  const std::string query(target.substr(target.empty() ? 0 : 1));
  if (const auto listed = ServeListRoute(engine, query, request, port, headers, body))
    return *listed;
  headers.emplace_back("Content-type: text/plain");
  // The body is the engine's text once it is complete: a failure midway leaves it empty.
  std::string text;
  int status = 200;
  if (query == "stats") {
    engine.GetStatsText(text);
  } else {
    status = engine.TestAddress(query, text);
    if (status < 400) log(query);
  }
  // One query per connection: the thread may now wait long for the next, and should not keep
  // lists alive meanwhile that a reload replaces.
  engine.ReleaseThreadSnapshot();
  body = std::move(text);
  return status;
}

HttpHandler WebTestHandler(std::shared_ptr<TWebAddressTest> engine, std::shared_ptr<DaemonLog> log,
                           std::string port) {
  return [engine = std::move(engine), log = std::move(log), port = std::move(port)](
             const HttpRequest& request, HttpResponse& response) {
    const LogLine append = [&log](std::string_view line) { log->AppendNow(line); };
    RouteRequest(request, response, kWebTestApplicationName, *log,
                 [&](const HttpRequest& r, HttpResponse& out) {
                   out.status = AnswerWebTest(*engine, r.method, r.uri, &r, port, out.headers,
                                              out.body, append, r.body);
                 });
  };
}

int TWebTestHTTPInstance::HandleRequest(std::string_view Method, std::string_view URI,
                                        std::string_view) {
  return AnswerWebTest(*FEngine, Method, URI, FRequest, FPort, FHeaders, FOutputData,
                       [this](std::string_view line) { Log(line); }, FInputData);
}

HttpHandler TWebTestHTTPDaemon::GetHandler(std::shared_ptr<DaemonLog> log) const {
  return WebTestHandler(FEngine, std::move(log), Port());
}

InstanceFactory TWebTestHTTPDaemon::GetInstanceClass() const {
  std::shared_ptr<TWebAddressTest> engine = FEngine;
  return [engine, port = Port()] { return std::make_unique<TWebTestHTTPInstance>(engine, port); };
}

}  // namespace ql
