#include "httpd/kvoWebThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "httpd/HttpFormats.h"
#include "httpd/kvoIntegrityCheck.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Socket.h"

namespace ql {
namespace {

using namespace std::chrono_literals;
using platform::TcpSocket;

// ---- A scriptable server --------------------------------------------------------------------

class TestInstance;
using Handler = std::function<int(TestInstance&, std::string_view method, std::string_view uri)>;

// What a test tells its connection threads; shared with them.
struct Script {
  Handler handler;
  std::atomic<int> calls{0};
  std::atomic<int> factoryFailures{0};  // the next n connections fail to get a thread object
};

class TestInstance : public TCustomHTTPInstanceThread {
 public:
  explicit TestInstance(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  std::string GetApplicationName() const override { return "TestApp"; }

  // By default the answer shows what the handler was given: "[method|uri|body]".
  int HandleRequest(std::string_view method, std::string_view uri,
                    std::string_view remote) override {
    ++script_->calls;
    if (!FHeaders.empty() || !FOutputData.empty() || remote != "127.0.0.1") return 599;
    if (script_->handler) return script_->handler(*this, method, uri);
    FHeaders.push_back("X-Test: yes");
    FOutputData = "[" + std::string(method) + "|" + std::string(uri) + "|" + FInputData + "]";
    return 200;
  }

  using TCustomHTTPInstanceThread::FHeaders;
  using TCustomHTTPInstanceThread::FInputData;
  using TCustomHTTPInstanceThread::FOutputData;
  using TCustomHTTPInstanceThread::Log;

 private:
  std::shared_ptr<Script> script_;
};

class TestDaemon : public TCustomHTTPDaemonThread {
 public:
  TestDaemon(CreationKey key, const HttpDaemonSettings& settings, std::shared_ptr<Script> script,
             std::function<void(TestDaemon&)> idle = {})
      : TCustomHTTPDaemonThread(key, settings),
        script_(std::move(script)),
        idle_(std::move(idle)) {}

  int GetPort() const override { return 21322; }  // the tests always give a port
  InstanceFactory GetInstanceClass() const override {
    return [script = script_]() -> std::unique_ptr<TCustomHTTPInstanceThread> {
      if (script->factoryFailures > 0) {
        --script->factoryFailures;
        throw std::runtime_error("no thread object");
      }
      return std::make_unique<TestInstance>(script);
    };
  }
  void DoIdle() override {
    if (idle_) idle_(*this);
  }

  using TCustomHTTPDaemonThread::Listener;

 private:
  std::shared_ptr<Script> script_;
  std::function<void(TestDaemon&)> idle_;
};

using DaemonPtr = TCustomHTTPDaemonThread::Ptr<TestDaemon>;

int FreePort() {
  TcpSocket s;
  EXPECT_TRUE(s.Bind("127.0.0.1", 0));
  return s.LocalPort();
}

std::filesystem::path ScratchFolder(const std::string& name) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("HttpServer_test_" + std::to_string(FreePort()) + "_" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Reads until the server closes; the whole answer ("" when it closed without one).
std::string ReadToEnd(TcpSocket& c) {
  std::string out;
  for (;;) {
    const std::string part = c.ReceiveSome(120000);
    if (part.empty()) break;
    out += part;
  }
  EXPECT_EQ(c.LastError(), platform::kSocketConnectionReset) << "the server did not close";
  return out;
}

TcpSocket Connect(int port) {
  TcpSocket c;
  EXPECT_TRUE(c.Connect("127.0.0.1", port)) << c.LastErrorText();
  return c;
}

std::string Exchange(int port, std::string_view request) {
  TcpSocket c = Connect(port);
  c.SendText(request);
  return ReadToEnd(c);
}

// The text with every digit turned into '9', to compare time stamps by their form.
std::string Shape(std::string_view text) {
  std::string r(text);
  for (char& c : r)
    if (c >= '0' && c <= '9') c = '9';
  return r;
}

bool OneOf(std::string_view word, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (w == word) return true;
  return false;
}

// "Mon, 3 Aug 2009 14:05:09 +0200".
bool IsHttpDate(std::string_view d) {
  if (d.size() < 5 || !OneOf(d.substr(0, 3), {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"}) ||
      d.substr(3, 2) != ", ")
    return false;
  d.remove_prefix(5);
  const std::size_t space = d.find(' ');
  if (space == std::string_view::npos || space < 1 || space > 2 || d[0] == '0' ||
      Shape(d.substr(0, space)) != std::string(space, '9'))
    return false;
  d.remove_prefix(space + 1);
  if (d.size() < 4 || !OneOf(d.substr(0, 3), {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul",
                                              "Aug", "Sep", "Oct", "Nov", "Dec"}))
    return false;
  const std::string rest = Shape(d.substr(3));
  return rest == " 9999 99:99:99 +9999" || rest == " 9999 99:99:99 -9999";
}

// The response with its date line checked and replaced by "Date: <DATE>".
std::string WithoutDate(const std::string& response) {
  const std::size_t start = response.find("\r\nDate: ");
  if (start == std::string::npos) return response;
  const std::size_t value = start + 8;
  const std::size_t end = response.find("\r\n", value);
  if (end == std::string::npos ||
      !IsHttpDate(std::string_view(response).substr(value, end - value)))
    return response;
  return response.substr(0, value) + "<DATE>" + response.substr(end);
}

// The exact response expected for a request with a protocol.
std::string Full(int status, const std::vector<std::string>& headers, const std::string& body) {
  std::string r = "HTTP/1.0 " + std::to_string(status) + "\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  r += "Content-length: " + std::to_string(body.size()) + "\r\n";
  r += "Connection: close\r\nDate: <DATE>\r\nServer: Trevok Quellor 2.0\r\n\r\n";
  return r + body;
}

class HttpDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = ScratchFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    settings.port = FreePort();
    settings.logFilePath = (folder / "QLUpdate.log").string();
  }

  void TearDown() override {
    if (daemon) WaitIdle();
    daemon.reset();
    std::filesystem::remove_all(folder);
  }

  void Start() {
    daemon = TCustomHTTPDaemonThread::Create<TestDaemon>(settings, script);
    WaitListening(*daemon);
  }

  // The listener has written its listening line once it has bound and listens.
  void WaitListening(TestDaemon& d) {
    for (int i = 0; i < 60000 && !d.Finished(); ++i) {
      const auto log = platform::ReadWholeFile(d.Settings().logFilePath);
      if (log && log->find("Listening on port") != std::string::npos) return;
      std::this_thread::sleep_for(1ms);
    }
  }

  void WaitIdle() {
    while (daemon->ActiveConnections() > 0) std::this_thread::sleep_for(1ms);
  }

  int Port() const { return *settings.port; }

  std::filesystem::path folder;
  HttpDaemonSettings settings;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  DaemonPtr daemon;
};

// ---- The exchange ---------------------------------------------------------------------------

// The framing table runs in memory, through the same exchange code as a connection; the end of
// the bytes is the peer closing its side.
TEST(HttpExchange, RequestFraming) {
  const std::string ok = Full(200, {"X-Test: yes"}, "[GET|/x|]");
  struct Case {
    const char* name;
    std::string request;
    std::optional<std::string> response;  // nothing: closed without an answer
  } cases[] = {
      {"full request", "GET /x HTTP/1.0\r\n\r\n", ok},
      {"no protocol: status line and body only", "GET /x\r\n", "HTTP/1.0 200\r\n[GET|/x|]"},
      {"no protocol: header lines are not read", "GET /x\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.0 200\r\n[GET|/x|]"},
      {"method alone", "GET\r\n", std::nullopt},
      {"method and a space", "GET \r\n", std::nullopt},
      {"empty line", "\r\n", std::nullopt},
      {"leading space: empty method", " GET /x HTTP/1.0\r\n\r\n", std::nullopt},
      {"not HTTP", "GET /x FTP/1.0\r\n\r\n", std::nullopt},
      {"protocol case", "GET /x http/1.0\r\n\r\n", std::nullopt},
      {"extra spaces and words", "GET  /x   HTTP/1.0 and more\r\n\r\n", ok},
      {"target trimmed of controls", "GET \t/x\x01 HTTP/1.0\r\n\r\n", ok},
      {"invented method", "BREW /x\r\n", "HTTP/1.0 200\r\n[BREW|/x|]"},
      {"body", "POST /x HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello",
       Full(200, {"X-Test: yes"}, "[POST|/x|hello]")},
      {"length in capitals", "POST /x HTTP/1.0\r\nCONTENT-LENGTH: 2\r\n\r\nhello",
       Full(200, {"X-Test: yes"}, "[POST|/x|he]")},
      {"no space after the colon: no body", "POST /x HTTP/1.0\r\nContent-Length:5\r\n\r\nhello",
       Full(200, {"X-Test: yes"}, "[POST|/x|]")},
      {"negative length: no body", "POST /x HTTP/1.0\r\nContent-Length: -3\r\n\r\nhello",
       Full(200, {"X-Test: yes"}, "[POST|/x|]")},
      {"last length wins",
       "POST /x HTTP/1.0\r\nContent-Length: 2\r\nContent-length: 5\r\n\r\nhello",
       Full(200, {"X-Test: yes"}, "[POST|/x|hello]")},
      {"last length not a number",
       "POST /x HTTP/1.0\r\nContent-Length: 5\r\ncontent-length: five\r\n\r\nhello",
       Full(200, {"X-Test: yes"}, "[POST|/x|]")},
      {"length beyond 32 bits is not a number",
       "POST /x HTTP/1.0\r\nContent-Length: 99999999999\r\n\r\nhello",
       Full(200, {"X-Test: yes"}, "[POST|/x|]")},
      {"length zero", "POST /x HTTP/1.0\r\nContent-Length: 0\r\n\r\n",
       Full(200, {"X-Test: yes"}, "[POST|/x|]")},
      {"other headers are dropped", "GET /x HTTP/1.0\r\nHost: a\r\nX-Y: z\r\n\r\n", ok},
      {"\"/log\" with a query is not the route", "GET /log?x\r\n", "HTTP/1.0 200\r\n[GET|/log?x|]"},
      {"\"/LOG\" is not the route", "GET /LOG\r\n", "HTTP/1.0 200\r\n[GET|/LOG|]"},
  };
  auto script = std::make_shared<Script>();
  HttpExchangeProbe probe;
  const HttpHandler handler =
      InstanceHandler([script] { return std::make_unique<TestInstance>(script); }, probe.Log());
  for (const auto& c : cases) {
    const std::string got = probe.Run(handler, c.request);
    if (c.response) {
      EXPECT_EQ(WithoutDate(got), *c.response) << c.name;
    } else {
      EXPECT_EQ(got, "") << c.name;
    }
  }
}

// A handler value, as the listener takes it: it reads the request (with the peer's address) and
// fills the response. Behind the built-in routes, what it put into the response before an
// exception stays in the 500 answer, and the built-in routes never reach it.
TEST(HttpExchange, HandlersTakeARequestAndFillAResponse) {
  struct Case {
    const char* request;
    std::string response;
  };
  const Case cases[] = {
      {"POST /x HTTP/1.0\r\nContent-Length: 2\r\n\r\nhi",
       Full(201, {"X-Seen: 127.0.0.1"}, "POST /x hi")},
      {"GET /x\r\n", "HTTP/1.0 201\r\nGET /x "},
      {"GET /fail HTTP/1.0\r\n\r\n", Full(500, {"X-Seen: 127.0.0.1"}, "GET /fail ")},
      {"GET /integrity-local HTTP/1.0\r\n\r\n",
       Full(200, {"Content-type: text/plain"}, IntegrityProof("ServeApp"))},
  };
  HttpExchangeProbe probe;
  int served = 0;
  const HttpHandler serve = [&served](const HttpRequest& request, HttpResponse& response) {
    ++served;
    response.headers.push_back("X-Seen: " + request.remoteAddress);
    response.body = request.method + " " + request.uri + " " + request.body;
    if (request.uri == "/fail") throw std::runtime_error("broke");
    response.status = 201;
  };
  const HttpHandler handler = [&](const HttpRequest& request, HttpResponse& response) {
    RouteRequest(request, response, "ServeApp", *probe.Log(), serve);
  };
  for (const Case& c : cases)
    EXPECT_EQ(WithoutDate(probe.Run(handler, c.request)), c.response) << c.request;
  EXPECT_EQ(served, 3);  // not for the built-in route
  EXPECT_NE(probe.LogText().find("] Processing request /fail failed (reason: broke)\r\n"),
            std::string::npos)
      << probe.LogText();
  // Without the built-in routes, the handler value sees every request.
  EXPECT_EQ(WithoutDate(probe.Run(serve, "GET /integrity-local\r\n")),
            "HTTP/1.0 201\r\nGET /integrity-local ");
}

TEST_F(HttpDaemon, FramingOverASocket) {
  Start();
  EXPECT_EQ(WithoutDate(Exchange(Port(), "POST /x HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello")),
            Full(200, {"X-Test: yes"}, "[POST|/x|hello]"));
  EXPECT_EQ(Exchange(Port(), "GET /x\r\n"), "HTTP/1.0 200\r\n[GET|/x|]");
  EXPECT_EQ(Exchange(Port(), "GET /x FTP/1.0\r\n\r\n"), "");
}

TEST_F(HttpDaemon, BodyCutShortClosesUnanswered) {
  Start();
  TcpSocket c = Connect(Port());
  c.SendText("POST /x HTTP/1.0\r\nContent-Length: 10\r\n\r\nabcd");
  c.ShutdownSend();
  EXPECT_EQ(ReadToEnd(c), "");
  EXPECT_EQ(script->calls, 0);
}

TEST_F(HttpDaemon, BuiltInRoutes) {
  Start();
  // Empty daemon log, with a protocol: only the framework's header lines.
  EXPECT_EQ(WithoutDate(Exchange(Port(), "GET /log HTTP/1.0\r\n\r\n")),
            Full(200, {"Content-type: text/plain"}, ""));
  daemon->Log("first");
  daemon->Log("second %s");
  // Without a protocol, any method: the status line, then the log.
  const std::string log = Exchange(Port(), "DELETE /log\r\n");
  EXPECT_EQ(Shape(log),
            "HTTP/9.9 999\r\n[9999-99-99 99:99:99] first\r\n[9999-99-99 99:99:99] second %s\r\n")
      << log;
  EXPECT_EQ(WithoutDate(Exchange(Port(), "HEAD /integrity-local HTTP/1.0\r\n\r\n")),
            Full(200, {"Content-type: text/plain"}, IntegrityProof("TestApp")));
  EXPECT_EQ(IntegrityProof("TestApp").size(), 40u);
  EXPECT_EQ(script->calls, 0);
}

TEST_F(HttpDaemon, HandlerErrorGives500AndKeepsWhatWasProduced) {
  script->handler = [](TestInstance& t, std::string_view, std::string_view) -> int {
    t.FHeaders.push_back("Content-type: text/plain");
    t.FOutputData = "partial";
    throw std::runtime_error("engine broke on %s");
  };
  Start();
  const std::string response = Exchange(Port(), "GET /fail HTTP/1.0\r\n\r\n");
  EXPECT_EQ(WithoutDate(response), Full(500, {"Content-type: text/plain"}, "partial"));
  EXPECT_NE(
      daemon->LogText().find("] Processing request /fail failed (reason: engine broke on %s)\r\n"),
      std::string::npos)
      << daemon->LogText();
}

// A handler's line is in the daemon log as soon as Log returns, with no main thread loop running,
// and "/log" shows control characters escaped, one query per line.
TEST_F(HttpDaemon, HandlerLogAppendsAtOnceAndEscapesControls) {
  script->handler = [&](TestInstance& t, std::string_view, std::string_view uri) {
    t.Log(std::string("query ") + std::string(uri));
    t.FOutputData = daemon->LogText().find("query /q1") != std::string::npos ? "seen" : "missing";
    return 204;
  };
  Start();
  EXPECT_EQ(Exchange(Port(), "GET /q1\r\n"), "HTTP/1.0 204\r\nseen");
  Exchange(Port(), "GET /x\n[2026-01-01]forged\x7f\x1b. HTTP/1.0\r\n\r\n");
  // A literal escape in a query stays distinguishable from an escaped byte.
  Exchange(Port(), "GET /y\\x0D\r\n");
  const std::string log = Exchange(Port(), "GET /log\r\n");
  EXPECT_EQ(Shape(log),
            "HTTP/9.9 999\r\n[9999-99-99 99:99:99] query /q9\r\n"
            "[9999-99-99 99:99:99] query /x\\x9A[9999-99-99]forged\\x9F\\x9B.\r\n"
            "[9999-99-99 99:99:99] query /y\\x9Cx9D\r\n")
      << log;
  EXPECT_NE(log.find("] query /x\\x0A[2026-01-01]forged\\x7F\\x1B.\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] query /y\\x5Cx0D\r\n"), std::string::npos) << log;
}

TEST_F(HttpDaemon, LimitsCloseUnanswered) {
  settings.maxLineLength = 32;
  settings.maxHeaderLines = 2;
  settings.maxBodySize = 8;
  settings.maxHeaderBytes = 60;
  Start();
  const std::string line32 = "GET /" + std::string(18, 'a') + " HTTP/1.0";  // 32 bytes
  ASSERT_EQ(line32.size(), 32u);
  const std::string header32 = "X-A: " + std::string(27, 'b');
  struct Case {
    std::string request;
    bool answered;
  } cases[] = {
      {line32 + "\r\n\r\n", true},
      {"GET /" + std::string(19, 'a') + " HTTP/1.0\r\n\r\n", false},
      {"GET /x HTTP/1.0\r\n" + header32 + "\r\n\r\n", true},
      {"GET /x HTTP/1.0\r\n" + header32 + "b\r\n\r\n", false},
      {"GET /x HTTP/1.0\r\nA: 1\r\nB: 2\r\n\r\n", true},
      {"GET /x HTTP/1.0\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", false},
      // The header block: 60 bytes with the CR LFs, however the lines share them.
      {"GET /x HTTP/1.0\r\n" + header32 + "\r\n" + header32 + "\r\n\r\n", false},
      {"GET /x HTTP/1.0\r\n" + header32.substr(0, 30) + "\r\n" + header32.substr(0, 8) + "\r\n\r\n",
       true},
      {"POST /x HTTP/1.0\r\nContent-Length: 8\r\n\r\n12345678", true},
      {"POST /x HTTP/1.0\r\nContent-Length: 9\r\n\r\n123456789", false},
      // Refused on the announcement alone: nothing is set aside, nothing is waited for.
      {"POST /x HTTP/1.0\r\nContent-Length: 2147483647\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    const std::string got = Exchange(Port(), c.request);
    EXPECT_EQ(got.empty(), !c.answered) << c.request;
    if (c.answered) {
      EXPECT_EQ(got.substr(0, 13), "HTTP/1.0 200\r") << c.request;
    }
  }
}

TEST_F(HttpDaemon, ExchangeTimeBoundsADribblingClient) {
  settings.exchangeTimeoutMs = 300;
  Start();
  TcpSocket c = Connect(Port());
  c.SendText("GET /x HTTP/1.0\r\nX-Slow: ");
  // Every byte arrives well within the per-arrival wait, but the exchange as a whole ends.
  std::string got;
  bool closed = false;
  for (int i = 0; i < 100000 && !closed; ++i) {
    c.SendText("z");
    if (c.CanRead(20)) {
      got = c.ReceiveSome(120000);
      closed = got.empty();
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(script->calls, 0);
}

TEST_F(HttpDaemon, ServesManyConnectionsAtOnce) {
  constexpr int kClients = 200;
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  script->handler = [&](TestInstance& t, std::string_view, std::string_view) {
    std::unique_lock lock(m);
    ++inside;
    cv.notify_all();
    // Every handler waits until all of them are inside: only one thread per connection,
    // all at once, gets there.
    const bool all = cv.wait_for(lock, 120s, [&] { return inside == kClients; });
    t.FOutputData = "ok";
    return all ? 200 : 503;
  };
  Start();
  std::vector<TcpSocket> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(Connect(Port()));
    clients.back().SendText("GET /x\r\n");
  }
  for (auto& c : clients) EXPECT_EQ(ReadToEnd(c), "HTTP/1.0 200\r\nok");
  WaitIdle();
  EXPECT_EQ(daemon->ActiveConnections(), 0);
}

// Clients that connect and say nothing (a browser's speculative preconnect) hold their threads
// for the whole read wait; idle threads that end meanwhile must leave one in accept, so a newcomer
// is answered while they are silent. The idle threads end after 2 s, hence the 3 s pause.
TEST_F(HttpDaemon, SilentClientsNeverKeepANewcomerOut) {
  Start();
  for (const int silent : {1, 5}) {
    std::vector<TcpSocket> quiet;
    for (int i = 0; i < silent; ++i) quiet.push_back(Connect(Port()));
    std::this_thread::sleep_for(3s);
    for (int round = 0; round < 2; ++round) {
      TcpSocket c = Connect(Port());
      c.SendText("GET /x HTTP/1.0\r\n\r\n");
      // Far below the read wait that frees a silent client's thread (120 s).
      const std::string part = c.ReceiveSome(20000);
      EXPECT_EQ(part.substr(0, 12), "HTTP/1.0 200") << silent << " silent, round " << round;
      std::this_thread::sleep_for(2500ms);  // the serving thread's helper idles out again
    }
    for (auto& q : quiet) q.Close();
  }
}

TEST_F(HttpDaemon, ConnectionCapMakesTheRestWaitInTheBacklog) {
  settings.maxConnections = 2;
  std::mutex m;
  std::condition_variable cv;
  int inside = 0, most = 0;
  bool open = false;
  script->handler = [&](TestInstance& t, std::string_view, std::string_view) {
    std::unique_lock lock(m);
    most = std::max(most, ++inside);
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --inside;
    t.FOutputData = "ok";
    return 200;
  };
  Start();
  std::vector<TcpSocket> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(Connect(Port()));
    clients.back().SendText("GET /x\r\n");
  }
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return inside == 2; });
  }
  std::this_thread::sleep_for(300ms);  // time for a third to get in, were the cap not kept
  EXPECT_LE(daemon->ActiveConnections(), 2);
  {
    std::lock_guard lock(m);
    open = true;
  }
  cv.notify_all();
  for (auto& c : clients) EXPECT_EQ(ReadToEnd(c), "HTTP/1.0 200\r\nok");
  EXPECT_EQ(most, 2);
}

TEST_F(HttpDaemon, PeersOutsideTheAllowListAreClosedUnanswered) {
  settings.allowedPeers = {"10.0.0.0/8", "192.168.1.1"};
  Start();
  EXPECT_EQ(Exchange(Port(), "GET /x HTTP/1.0\r\n\r\n"), "");
  EXPECT_EQ(Exchange(Port(), "GET /log HTTP/1.0\r\n\r\n"), "");
  EXPECT_EQ(script->calls, 0);
  EXPECT_EQ(daemon->LogText(), "");
}

TEST_F(HttpDaemon, FailedConnectionObjectClosesOnlyThatConnection) {
  script->factoryFailures = 1;
  Start();
  EXPECT_EQ(Exchange(Port(), "GET /x\r\n"), "");
  EXPECT_EQ(Exchange(Port(), "GET /x\r\n"), "HTTP/1.0 200\r\n[GET|/x|]");
}

TEST_F(HttpDaemon, SecondListenerOnTheSamePortLogsAndEnds) {
  Start();
  HttpDaemonSettings second = settings;
  second.logFilePath = (folder / "second.log").string();
  const platform::LocalTime before = platform::NowLocal();
  auto other = TCustomHTTPDaemonThread::Create<TestDaemon>(second, script);
  other->WaitFor();
  const platform::LocalTime after = platform::NowLocal();
  EXPECT_TRUE(other->Finished());
  const std::string log = platform::ReadWholeFile(second.logFilePath).value_or("");
  // The stamps are in the system's own date and time formats: each line must be the one the
  // formatter gives for a moment of the run.
  const std::string port = std::to_string(Port());
  const std::pair<char, std::string> lines[] = {
      {'e', "Error binding to interface: Port already in use!"},
      {'9', "Listening on port " + port + "..."}};
  const std::size_t split = log.find("\r\n") + 2;
  const std::string got[] = {log.substr(0, split), log.substr(split)};
  for (int i = 0; i < 2; ++i) {
    const auto& [kind, message] = lines[i];
    EXPECT_TRUE(got[i] == FormatEventLine(kind, before, "0.0.0.0", "", message) ||
                got[i] == FormatEventLine(kind, after, "0.0.0.0", "", message))
        << log;
  }
  other.reset();
  // The first one still serves.
  EXPECT_EQ(Exchange(Port(), "GET /x\r\n"), "HTTP/1.0 200\r\n[GET|/x|]");
}

TEST_F(HttpDaemon, PauseLeavesConnectionsInTheBacklogUntilResumed) {
  Start();
  daemon->SetPaused(true);
  TcpSocket c = Connect(Port());  // the backlog takes it
  c.SendText("GET /x\r\n");
  std::this_thread::sleep_for(300ms);  // three listener rounds, were it not paused
  EXPECT_EQ(script->calls, 0);
  EXPECT_EQ(daemon->ActiveConnections(), 0);
  daemon->SetPaused(false);
  EXPECT_EQ(ReadToEnd(c), "HTTP/1.0 200\r\n[GET|/x|]");
}

TEST_F(HttpDaemon, StopWhilePausedEndsTheListener) {
  Start();
  daemon->SetPaused(true);
  daemon->RequestStop();
  daemon->WaitFor();
  EXPECT_TRUE(daemon->Finished());
  // Destroying a running listener without a stop request stops it as well.
  auto other = TCustomHTTPDaemonThread::Create<TestDaemon>(settings, script);
  other.reset();
}

TEST_F(HttpDaemon, ConnectionThreadsOutliveTheirListener) {
  script->handler = [](TestInstance& t, std::string_view, std::string_view) {
    t.Log("after the listener");  // must not reach the freed listener
    t.FOutputData = "ok";
    return 200;
  };
  Start();
  daemon->Log("before");
  TcpSocket logClient = Connect(Port());
  TcpSocket handlerClient = Connect(Port());
  while (daemon->ActiveConnections() < 2) std::this_thread::sleep_for(1ms);
  daemon.reset();
  logClient.SendText("GET /log\r\n");
  handlerClient.SendText("GET /x\r\n");
  const std::string log = ReadToEnd(logClient);
  EXPECT_NE(log.find("] before\r\n"), std::string::npos) << log;
  EXPECT_EQ(ReadToEnd(handlerClient), "HTTP/1.0 200\r\nok");
}

TEST_F(HttpDaemon, ThreadCountReturnsToIdleAfterABurst) {
  Start();
  std::vector<TcpSocket> clients;
  for (int i = 0; i < 50; ++i) {
    clients.push_back(Connect(Port()));
    clients.back().SendText(i % 2 ? "GET /x\r\n" : "bad\r\n");
  }
  for (auto& c : clients) ReadToEnd(c);
  WaitIdle();
  EXPECT_EQ(daemon->ActiveConnections(), 0);
}

TEST_F(HttpDaemon, LogFileRotatesAt16MiBAndAMissingFolderIsNoError) {
  const std::string big(16 * 1024 * 1024, 'x');
  ASSERT_TRUE(platform::WriteWholeFile(settings.logFilePath, big).ok());
  ASSERT_TRUE(platform::WriteWholeFile(settings.logFilePath + ".1", "older").ok());
  Start();
  EXPECT_EQ(platform::FileSize(settings.logFilePath + ".1").value_or(0), big.size());
  const std::string log = platform::ReadWholeFile(settings.logFilePath).value_or("");
  EXPECT_EQ(log.substr(0, 2), "9 ");
  EXPECT_NE(log.find("Listening on port"), std::string::npos);

  daemon.reset();
  settings.logFilePath = (folder / "missing" / "QLUpdate.log").string();
  settings.port = FreePort();
  daemon = TCustomHTTPDaemonThread::Create<TestDaemon>(settings, script);
  // No listening line to wait for: wait until the port takes connections.
  TcpSocket c;
  while (!c.Connect("127.0.0.1", Port())) {
    c.Close();
    std::this_thread::sleep_for(1ms);
  }
  c.SendText("GET /x\r\n");
  EXPECT_EQ(ReadToEnd(c), "HTTP/1.0 200\r\n[GET|/x|]");
  EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
}

// A socket error after a good bind ends the listener and goes to its owner as a status (who ends
// the process with exit code 1: ServiceHost_test), after both logs and standard error have the
// message; the exchanges under way finish, and nothing here ends the process.
TEST_F(HttpDaemon, SocketErrorEndsTheListenerAndGoesToItsOwner) {
  const auto fail = std::make_shared<std::atomic<bool>>(false);
  daemon = TCustomHTTPDaemonThread::Create<TestDaemon>(settings, script, [fail](TestDaemon& d) {
    if (!*fail) return;
    TcpSocket never;  // no system socket: its listen fails
    never.Listen();
    EXPECT_FALSE(d.Listener().CheckSocketError(never, "Error listening on interface: %s!").ok());
  });
  WaitListening(*daemon);
  // Shared with the callback, which the listener thread may call after a failed check here.
  auto m = std::make_shared<std::mutex>();
  auto told = std::make_shared<std::vector<platform::Status>>();
  daemon->OnFailure([m, told](const platform::Status& failure) {
    std::lock_guard lock(*m);
    told->push_back(failure);
  });
  EXPECT_EQ(Exchange(Port(), "GET /x\r\n"), "HTTP/1.0 200\r\n[GET|/x|]");
  EXPECT_TRUE(daemon->Failure().ok());

  ::testing::internal::CaptureStderr();
  *fail = true;
  daemon->WaitFor();
  const std::string stderrText = ::testing::internal::GetCapturedStderr();
  const std::string message = "Error listening on interface: Socket operation on non-socket!";
  EXPECT_TRUE(daemon->Finished());
  EXPECT_EQ(daemon->Failure().message(), message);
  EXPECT_EQ(daemon->Failure().kind(), platform::StatusKind::kIo);
  {
    std::lock_guard lock(*m);
    ASSERT_EQ(told->size(), 1u);
    EXPECT_EQ(told->front(), daemon->Failure());
  }
  // An owner that asks after the end is told at once.
  int toldLate = 0;
  daemon->OnFailure([&](const platform::Status& failure) { toldLate += failure.ok() ? 0 : 1; });
  EXPECT_EQ(toldLate, 1);
  EXPECT_EQ(stderrText, message + "\n");
  EXPECT_NE(daemon->LogText().find("] " + message + "\r\n"), std::string::npos)
      << daemon->LogText();
  const std::string log = platform::ReadWholeFile(settings.logFilePath).value_or("");
  EXPECT_NE(log.find("  " + message + "\r\n"), std::string::npos) << log;
}

// Settings no listener can work with fail the same way, before any thread or socket exists.
TEST_F(HttpDaemon, SettingsNoListenerCanWorkWithAreItsFailure) {
  struct Case {
    std::vector<std::string> allowedPeers;
    int maxConnections;
    std::string failure;
  } cases[] = {
      {{"127.0.0.0/8", "localhost"}, 4, "Not an IPv4 network: localhost"},
      {{"127.0.0.0/8"}, 0, "maxConnections must be >= 1"},
  };
  for (const Case& c : cases) {
    settings.allowedPeers = c.allowedPeers;
    settings.maxConnections = c.maxConnections;
    ::testing::internal::CaptureStderr();
    auto bad = TCustomHTTPDaemonThread::Create<TestDaemon>(settings, script);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(bad->Finished()) << c.failure;
    EXPECT_EQ(bad->Failure().kind(), platform::StatusKind::kInvalidInput) << c.failure;
    EXPECT_EQ(bad->Failure().message(), c.failure);
    TcpSocket probe;
    EXPECT_FALSE(probe.Connect("127.0.0.1", Port())) << c.failure;
  }
}

}  // namespace
}  // namespace ql
