#include "webtest/WebTestHandler.h"

#include "httpd/HttpRoutes.h"
#include "support/AsciiText.h"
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
  const std::size_t eq = query.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string kind = AsciiUpper(query.substr(0, eq));
  if (kind != "URL" && kind != "DOMAIN" && kind != "COOKIE") return std::nullopt;
  return query;
}

namespace {

// The verdict route: the verdict on query as JSON, always 200.
int AnswerVerdict(TWebAddressTest& engine, std::string_view query,
                  std::vector<std::string>& headers, std::string& body, const LogLine& log) {
  headers.emplace_back("Content-type: application/json");
  const Verdict verdict = engine.Judge(query);
  // Logged as the design's routes log an answered query: the target less its first character.
  if (PlainAnswerOf(verdict).status < 400) log("verdict/" + std::string(query));
  engine.ReleaseThreadSnapshot();
  body = VerdictJson(verdict);
  return 200;
}

}  // namespace

int AnswerWebTest(TWebAddressTest& engine, std::string_view method, std::string_view uri,
                  std::vector<std::string>& headers, std::string& body, const LogLine& log) {
  // Which peers may ask at all is settled by the listener's allow list, before this runs.
  if (method != "GET" && method != "POST") return 504;
  // The query is the target less its first character; "/" asks "status".
  const std::string_view target = uri == "/" ? std::string_view("/status") : uri;
  if (const std::optional<std::string_view> asked = VerdictRouteQuery(target))
    return AnswerVerdict(engine, *asked, headers, body, log);
  const std::string query(target.substr(target.empty() ? 0 : 1));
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

HttpHandler WebTestHandler(std::shared_ptr<TWebAddressTest> engine,
                           std::shared_ptr<DaemonLog> log) {
  return [engine = std::move(engine), log = std::move(log)](const HttpRequest& request,
                                                            HttpResponse& response) {
    const LogLine append = [&log](std::string_view line) { log->AppendNow(line); };
    RouteRequest(request, response, kWebTestApplicationName, *log,
                 [&](const HttpRequest& r, HttpResponse& out) {
                   out.status =
                       AnswerWebTest(*engine, r.method, r.uri, out.headers, out.body, append);
                 });
  };
}

int TWebTestHTTPInstance::HandleRequest(std::string_view Method, std::string_view URI,
                                        std::string_view) {
  return AnswerWebTest(*FEngine, Method, URI, FHeaders, FOutputData,
                       [this](std::string_view line) { Log(line); });
}

HttpHandler TWebTestHTTPDaemon::GetHandler(std::shared_ptr<DaemonLog> log) const {
  return WebTestHandler(FEngine, std::move(log));
}

InstanceFactory TWebTestHTTPDaemon::GetInstanceClass() const {
  std::shared_ptr<TWebAddressTest> engine = FEngine;
  return [engine] { return std::make_unique<TWebTestHTTPInstance>(engine); };
}

}  // namespace ql
