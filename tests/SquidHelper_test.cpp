#include "clients/squid/SquidHelper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "clients/squid/HelperLoop.h"
#include "platform/ProcessTesting.h"
#include "platform/Socket.h"

namespace ql::squid {
namespace {

// The verdict values the tests answer with, as the service writes them.
const std::string kListed =
    R"j({"query":"url=http://evil.example/","status":200,"text":"product=Fake \"Bank\"\r\ndomain=1\r\nurl=1",)j"
    R"j("product":"Fake \"Bank\"","lists":[{"list":"Domains","product":"Fake \"Bank\"",)j"
    R"j("entry":"Fake \"Bank\"=.EVIL.EXAMPLE","file":"Includes/Domains.wql","line":1},)j"
    R"j({"list":"URL-Blacklist","product":"Fake \"Bank\"","entry":"x","file":"","line":0}],)j"
    R"j("trick":null,"exception":null,"covers":"host","host":"evil.example","action":"block"})j";
const std::string kHostTrick =
    R"j({"query":"url=http://paypal.com.phish.example/","status":200,)j"
    R"j("text":"product=Possible URL Spoofing (Subdomain)\r\nphishing=1",)j"
    R"j("product":"Possible URL Spoofing (Subdomain)","lists":[],"trick":{"kind":"subdomain",)j"
    R"j("name":"Possible URL Spoofing (Subdomain)","brand":"paypal.com","where":"host"},)j"
    R"j("exception":null,"covers":"host","host":"paypal.com.phish.example","action":"block"})j";
const std::string kBrandInPath =
    R"j({"query":"url=http://notice.example/paypal.com/","status":200,"text":"",)j"
    R"j("product":"Possible URL Spoofing (Domain in Path)","lists":[],"trick":{)j"
    R"j("kind":"domain-in-path","name":"Possible URL Spoofing (Domain in Path)",)j"
    R"j("brand":"paypal.com","where":"path"},"exception":null,"covers":"address",)j"
    R"j("host":"notice.example","action":"notice"})j";
const std::string kBrandInQuery =
    R"j({"status":200,"product":"Possible URL Spoofing (Domain in Path)","lists":[],)j"
    R"j("trick":{"kind":"domain-in-path","brand":"paypal.com","where":"query"},)j"
    R"j("covers":"address","host":"search.example","action":"allow"})j";
const std::string kClean =
    R"j({"status":204,"text":"0","product":"","lists":[],"trick":null,"exception":null,)j"
    R"j("covers":"none","host":"fine.example","action":"allow"})j";

ServiceAnswer Answered(int status, const std::string& body) {
  return ReadServiceAnswer("HTTP/1.0 " + std::to_string(status) + "\r\n\r\n" + body);
}

TEST(SquidHelper, RequestLinesBecomeServiceQueries) {
  struct Case {
    std::string_view line;
    bool concurrent;
    std::string_view channel, query, problem;
  };
  const Case cases[] = {
      {"0 GET http://a.example/x?y=1", true, "0", "url=http://a.example/x?y=1", ""},
      // As Squid 5 sends it: escaped already, "%" as it stands.
      {"17 GET http://a.example/p%41th?q=a%20b&r=%22x%22 -", true, "17",
       "url=http://a.example/p%41th?q=a%20b&r=%22x%22", ""},
      {"3 CONNECT a.example:443", true, "3", "url=https://a.example/", ""},
      {"3 CONNECT [2001:db8::1]:443", true, "3", "url=https://[2001:db8::1]/", ""},
      {"4 a.example:8443", true, "4", "url=https://a.example/", ""},
      {"5 http://a.example/ -", true, "5", "url=http://a.example/", ""},
      {"6 GET http://a.example/%20space%0D%0A", true, "6", "url=http://a.example/%20space%0D%0A",
       ""},
      {"GET http://a.example/", false, "", "url=http://a.example/", ""},
      {"", true, "", "", "an empty line"},
      {"x GET http://a.example/", true, "x", "", "the channel is not a number"},
      {"7", true, "7", "", "no address"},
      {"8 GET -", true, "8", "", "no address"},
      {"9 CONNECT :443", true, "9", "", "a CONNECT target that is not host:port"},
      {"10 CONNECT user@a.example:443", true, "10", "", "a CONNECT target that is not host:port"},
      {"", false, "", "", "no address"},
  };
  for (const Case& c : cases) {
    const HelperRequest r = ParseRequestLine(c.line, c.concurrent);
    EXPECT_EQ(r.channel, c.channel) << c.line;
    EXPECT_EQ(r.query, c.query) << c.line;
    EXPECT_EQ(r.problem, c.problem) << c.line;
  }
}

TEST(SquidHelper, AnswersFollowTheVerdictsActionAndTheFailMode) {
  HelperRequest r;
  r.channel = "4";
  r.query = "url=http://a.example/";
  struct Case {
    int status;
    std::string body;
    bool failOpen;
    std::string_view line;  // the answer line, or its start when it ends in "*"
  };
  const Case cases[] = {
      {200, kListed, true,
       "4 OK message=\"Fake \\\"Bank\\\", on the bad-domain list and the URL blacklist\""},
      {200, kHostTrick, false,
       "4 OK message=\"a phishing trick: paypal.com is put in front of an unrelated domain, to "
       "look like paypal.com (in the host name)\""},
      // A notice passes (said in cache.log), as does a finding that imitates nothing.
      {200, kBrandInPath, false, "4 ERR"},
      {200, kBrandInQuery, false, "4 ERR"},
      {200, kClean, false, "4 ERR"},
      // An action the helper does not know refuses a finding.
      {200, R"j({"status":200,"product":"New","action":"quarantine"})j", true,
       "4 OK message=\"New\""},
      {200, R"j({"status":204,"action":"quarantine"})j", false, "4 ERR"},
      // No verdict value: the service is down, older, or answered a bad query.
      {0, "", true, "4 ERR message=*"},
      {0, "", false, "4 OK message=*"},
      {400, "0", true, "4 ERR message=*"},
      {400, "0", false, "4 OK message=*"},
      {200, "product=Fake Bank\r\ndomain=1", false, "4 OK message=\"it could not*"},
      {200, R"j({"status":400,"action":"allow"})j", false, "4 OK message=\"it could not*"},
      {500, "", false, "4 OK message=*"},
  };
  for (const Case& c : cases) {
    ServiceAnswer a = c.status ? Answered(c.status, c.body) : ServiceAnswer{};
    if (!c.status) a.failure = "connect: Connection refused";
    const std::string line = AnswerLine(r, a, c.failOpen);
    if (c.line.back() == '*')
      EXPECT_EQ(line.rfind(c.line.substr(0, c.line.size() - 1), 0), 0u) << c.body << " " << line;
    else
      EXPECT_EQ(line, c.line) << c.body;
  }
  r.problem = "no address";
  EXPECT_EQ(AnswerLine(r, Answered(200, kListed), true), "4 BH message=\"no address\"");
}

TEST(SquidHelper, TheBlockPageSaysWhatWasFoundInWords) {
  const std::pair<std::string, std::string_view> cases[] = {
      {R"j({"status":200,"product":"Fake Bank","lists":[{"list":"Domains","product":"Fake Bank"}]})j",
       "Fake Bank, on the bad-domain list"},
      {R"j({"status":200,"product":"Tracker","lists":[{"list":"URL-Blacklist","product":"Tracker"}]})j",
       "Tracker, on the URL blacklist"},
      {R"j({"status":200,"trick":{"kind":"login","brand":"bank.example","where":"user"}})j",
       "a phishing trick: bank.example is written before an \"@\" in the address, and the "
       "browser would go to the host after it (in the user name before \"@\")"},
      {R"j({"status":200,"lists":[{"list":"Domains"}],"trick":{"kind":"subdomain","brand":""}})j",
       "a phishing trick: a well-known site is put in front of an unrelated domain, to look like "
       "a well-known site; and on the bad-domain list"},
      {R"j({"status":200,"trick":{"kind":"script-name","brand":"ebayisapi","where":"path"}})j",
       "a phishing trick: the address names a well-known site's login script (ebayisapi) on a "
       "site that is not that site's (in the path)"},
      {R"j({"status":200,"trick":{"kind":"new-kind","brand":"paypal.com","where":"moon"}})j",
       "a phishing trick: the address looks made to pass for paypal.com"},
      {R"j({"status":200,"product":"Old","lists":[{"list":"Extra","product":"Old"}]})j",
       "Old, on the list Extra"},
      {R"j({"status":200})j", "found by the address service"},
  };
  for (const auto& [json, words] : cases) {
    const std::optional<Verdict> v = ReadVerdict(json);
    ASSERT_TRUE(v.has_value()) << json;
    EXPECT_EQ(BlockMessage(*v), words) << json;
  }
  // Not verdict values.
  for (const std::string_view json : {"", "0", "[]", R"j({"status":"200"})j", "{\"status\":200"})
    EXPECT_FALSE(ReadVerdict(json).has_value()) << json;
  // A notice is said in cache.log with where the link leads; nothing else is.
  HelperRequest r;
  r.query = "url=http://notice.example/paypal.com/";
  EXPECT_EQ(NoticeLine(r, Answered(200, kBrandInPath)),
            "qlsquid: let through with a notice: http://notice.example/paypal.com/ names "
            "paypal.com but leads to notice.example: paypal.com is put into the address after "
            "the host, to look like paypal.com (in the path)");
  for (const std::string& other : {kListed, kBrandInQuery, kClean})
    EXPECT_EQ(NoticeLine(r, Answered(200, other)), "") << other;
  platform::LocalTime t;
  t.year = 2026, t.month = 3, t.day = 4, t.hour = 5, t.minute = 6, t.second = 7;
  EXPECT_EQ(CacheLogStamp(t), "2026/03/04 05:06:07| ");
}

// The lines of a cache.log text without the time at their start, which must be Squid's.
std::string WithoutStamps(const std::string& log) {
  std::istringstream in(log);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    const bool stamped = line.size() > 21 && line.compare(19, 2, "| ") == 0 && line[4] == '/' &&
                         line[7] == '/' && line[13] == ':' && line[16] == ':';
    EXPECT_TRUE(stamped) << line;
    out += (stamped ? line.substr(21) : line) + "\n";
  }
  return out;
}

TEST(SquidHelper, Quoting) {
  EXPECT_EQ(QuoteValue("a\"b\\c\r\nd"), "\"a\\\"b\\\\c  d\"");
}

// A stand-in for the service on a loopback port, answering its verdict route as the service
// does: "evil" addresses are found on both lists, "phish" ones are a trick about the host,
// "notice" ones name a brand in the path, others are clean; "old" ones are answered as a
// service without the verdict route answers it (400).
// "silent" ones get no answer (the connection stays open), "drop" ones a close without an
// answer, "nolength" ones an answer without Content-length that ends at the close, "huge" ones
// a 100,000-byte answer. Many questions at once ("POST /verdicts") are answered one verdict per
// line, in their order; an exchange with a "silent" or "drop" question among them is treated so
// whole, and one with a "cut" question closes within that question's verdict. Made old, it
// answers "POST /verdicts" as a service without that route does (404). With a hold above 1 it
// holds answers until that many questions are open at once (or none came for a while), and
// counts the most it saw open together. With atMost, more questions at once are refused (413).
// An exchange with a "wait" question is answered once Release has been called.
class FakeService {
 public:
  explicit FakeService(std::size_t hold = 1, bool old = false, std::size_t atMost = 0)
      : hold_(hold), old_(old), atMost_(atMost) {
    EXPECT_TRUE(listener_.Bind("127.0.0.1", 0) && listener_.Listen() &&
                listener_.SetAcceptWait(20));
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeService() {
    stop_ = true;
    thread_.join();
  }
  int Port() const { return listener_.LocalPort(); }
  std::size_t MostAtOnce() const { return most_; }
  // Exchanges with many questions, and the most questions one of them held.
  std::size_t Batches() const { return batches_; }
  std::size_t LargestBatch() const { return largest_; }
  // Exchanges read so far.
  std::size_t Exchanges() const { return exchanges_; }
  void Release() { released_ = true; }

 private:
  struct Request {
    platform::TcpSocket socket;
    std::string line;
    std::vector<std::string> questions;  // for many at once
  };

  void Serve() {
    std::vector<Request> held;
    std::size_t questions = 0;
    std::vector<platform::TcpSocket> silent;
    std::vector<Request> waiting;
    while (!stop_) {
      if (released_) {
        for (Request& r : waiting) Answer(r);
        waiting.clear();
      }
      int error = 0;
      const platform::SocketHandle h = listener_.AcceptShared(nullptr, error);
      if (h != platform::kInvalidSocketHandle) {
        Request r;
        r.socket.AdoptHandle(h);
        r.line = r.socket.ReadLine(5000);
        if (r.line.rfind("POST /verdicts ", 0) == 0) ReadQuestions(r);
        questions += r.questions.empty() ? 1 : r.questions.size();
        ++exchanges_;
        held.push_back(std::move(r));
        if (questions < hold_) continue;
      }
      most_ = std::max(most_.load(), questions);
      for (Request& r : held) {
        const std::string all = r.line + Joined(r.questions);
        if (all.find("silent") != std::string::npos) {
          silent.push_back(std::move(r.socket));
        } else if (all.find("wait") != std::string::npos && !released_) {
          waiting.push_back(std::move(r));
        } else if (all.find("nolength") != std::string::npos) {
          r.socket.SendText("HTTP/1.0 200\r\nContent-type: application/json\r\n\r\n" + kClean);
        } else if (all.find("drop") == std::string::npos) {
          Answer(r);
        }
      }
      held.clear();
      questions = 0;
    }
  }

  void ReadQuestions(Request& r) {
    std::size_t length = 0;
    for (std::string header; !(header = r.socket.ReadLine(5000)).empty();)
      if (header.rfind("Content-Length: ", 0) == 0) length = std::stoul(header.substr(16));
    std::string body(length, '\0');
    body.resize(r.socket.ReadExact(body.data(), length, 5000));
    std::istringstream in(body);
    for (std::string q; std::getline(in, q);) r.questions.push_back(q);
    ++batches_;
    largest_ = std::max(largest_.load(), r.questions.size());
  }

  static std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines) all += "\n" + l;
    return all;
  }

  // The verdict route's status and body for a question.
  static std::pair<int, std::string> Verdict(const std::string& line) {
    if (line.rfind("GET /verdict/url=", 0) != 0 || line.find("old") != std::string::npos)
      return {400, "0"};
    if (line.find("evil") != std::string::npos) return {200, kListed};
    if (line.find("phish") != std::string::npos) return {200, kHostTrick};
    if (line.find("notice") != std::string::npos) return {200, kBrandInPath};
    if (line.find("huge") != std::string::npos)
      return {200, R"j({"status":200,"product":")j" + std::string(100000, 'x') + "\"}"};
    return {200, kClean};
  }

  void Answer(Request& r) const {
    int status = 200;
    std::string body;
    std::size_t cut = std::string::npos;
    if (r.line.rfind("POST /verdicts ", 0) != 0) {
      std::tie(status, body) = Verdict(r.line);
    } else if (old_) {
      status = 404;
      body = "0";
    } else if (atMost_ != 0 && r.questions.size() > atMost_) {
      status = 413;
      body = "more than " + std::to_string(atMost_) + " questions in one exchange\n";
    } else {
      for (const std::string& q : r.questions) {
        if (q.find("cut") != std::string::npos) cut = body.size() + 10;
        body += Verdict("GET /verdict/" + q + " HTTP/1.0").second + "\n";
      }
    }
    const std::string answer =
        "HTTP/1.0 " + std::to_string(status) + "\r\nContent-type: application/json\r\n" +
        "Content-length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    r.socket.SendText(answer + body.substr(0, cut));
  }

  const std::size_t hold_;
  const bool old_;
  const std::size_t atMost_;
  platform::TcpSocket listener_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> released_{false};
  std::atomic<std::size_t> most_{0};
  std::atomic<std::size_t> batches_{0};
  std::atomic<std::size_t> largest_{0};
  std::atomic<std::size_t> exchanges_{0};
  std::thread thread_;
};

// Runs the helper with the service at port (or judge, when given) over input written in pieces,
// each once its condition holds (none: at once), from another thread, as Squid would, so that a
// large input cannot fill the pipe; the answer lines as written, and its standard error in err.
struct Piece {
  std::string text;
  std::function<bool()> ready;
};
std::vector<std::string> RunPieces(HelperSettings s, int port, const std::vector<Piece>& pieces,
                                   std::string& err, const LocalJudge& judge = {}) {
  s.servicePort = port;
  auto pipe = platform::InputPipe::Create();
  EXPECT_TRUE(pipe.has_value());
  std::thread writer([&] {
    for (const Piece& piece : pieces) {
      while (piece.ready && !piece.ready()) std::this_thread::yield();
      pipe->Write(piece.text);
    }
    pipe->CloseWriteEnd();
  });
  std::ostringstream out, errStream;
  RunHelper(s, pipe->ReadEnd(), out, errStream, judge);
  writer.join();
  err = errStream.str();
  std::vector<std::string> lines;
  std::istringstream o(out.str());
  for (std::string line; std::getline(o, line);) lines.push_back(line);
  return lines;
}

// The same with the input written at once.
std::vector<std::string> RunLines(const HelperSettings& s, int port, const std::string& input,
                                  std::string& err, const LocalJudge& judge = {}) {
  return RunPieces(s, port, {{input, nullptr}}, err, judge);
}

// The answers sorted: channels answered side by side come back in any order.
std::vector<std::string> RunSorted(const HelperSettings& s, int port, const std::string& input,
                                   std::string& err) {
  std::vector<std::string> lines = RunLines(s, port, input, err);
  std::sort(lines.begin(), lines.end());
  return lines;
}

constexpr std::string_view kEvilAnswer =
    " OK message=\"Fake \\\"Bank\\\", on the bad-domain list and the URL blacklist\"";
constexpr std::string_view kTrickAnswer =
    " OK message=\"a phishing trick: paypal.com is put in front of an unrelated domain, to look "
    "like paypal.com (in the host name)\"";
constexpr std::string_view kNotChecked =
    " message=\"not checked: the address service did not answer\"";

TEST(SquidHelper, ManyChannelsAtOnceEachAnsweredOnce) {
  HelperSettings s;
  s.concurrency = 8;
  std::string input;
  std::vector<std::string> expected;
  for (int i = 0; i < 200; ++i) {
    const bool evil = i % 3 == 0;
    input += std::to_string(i) + " GET http://" + (evil ? "evil" : "fine") + ".example/" +
             std::to_string(i) + "\r\n";
    expected.push_back(std::to_string(i) + (evil ? std::string(kEvilAnswer) : " ERR"));
  }
  input += "bad line\n201 GET http://phish.example/";  // no line end at the very end
  expected.push_back("201" + std::string(kTrickAnswer));
  expected.push_back("bad BH message=\"the channel is not a number\"");
  std::sort(expected.begin(), expected.end());
  FakeService service(8);
  std::string err;
  EXPECT_EQ(RunSorted(s, service.Port(), input, err), expected);
  EXPECT_EQ(err, "");
  EXPECT_GT(service.MostAtOnce(), 1u);  // the channels were answered side by side
  EXPECT_LE(service.MostAtOnce(), 8u);
}

TEST(SquidHelper, WithoutConcurrencyTheAnswersKeepTheOrderOfTheRequests) {
  HelperSettings s;
  s.concurrency = 0;
  FakeService service;
  std::string err;
  EXPECT_EQ(
      RunLines(s, service.Port(),
               "GET http://evil.example/\nGET -\nGET http://fine.example/\n"
               "GET http://nolength.example/\nGET http://phish.example/\n"
               "GET http://notice.example/paypal.com/\n",
               err),
      (std::vector<std::string>{std::string(kEvilAnswer.substr(1)), "BH message=\"no address\"",
                                "ERR", "ERR", std::string(kTrickAnswer.substr(1)), "ERR"}));
  // The notice passed and is said, once, in cache.log.
  EXPECT_EQ(WithoutStamps(err),
            "qlsquid: let through with a notice: http://notice.example/paypal.com/ names "
            "paypal.com but leads to notice.example: paypal.com is put into the address after "
            "the host, to look like paypal.com (in the path)\n");
}

TEST(SquidHelper, InProcessTheEnginesVerdictsAreFollowedWithoutAService) {
  // No service listens at the port: every answer comes from the judge.
  int closedPort = 0;
  {
    platform::TcpSocket probe;
    ASSERT_TRUE(probe.Bind("127.0.0.1", 0));
    closedPort = probe.LocalPort();
  }
  std::vector<std::string> asked;
  const LocalJudge judge = [&asked](std::string_view query) {
    asked.emplace_back(query);
    if (query.find("evil") != std::string_view::npos) return kListed;
    if (query.find("notice") != std::string_view::npos) return kBrandInPath;
    if (query.find("broken") != std::string_view::npos) return std::string();
    return kClean;
  };
  for (const int concurrency : {0, 4}) {
    HelperSettings s;
    s.concurrency = concurrency;
    s.failOpen = false;
    const std::string c = concurrency ? "1 " : "", d = concurrency ? "2 " : "",
                      e = concurrency ? "3 " : "", f = concurrency ? "4 " : "";
    std::string err;
    asked.clear();
    EXPECT_EQ(RunLines(s, closedPort,
                       c + "GET http://evil.example/\n" + d + "CONNECT notice.example:443\n" + e +
                           "GET http://broken.example/\n" + f + "GET http://fine.example/\n",
                       err, judge),
              (std::vector<std::string>{c + std::string(kEvilAnswer.substr(1)), d + "ERR",
                                        e + "OK message=\"it could not check this address (the "
                                            "address service did not answer), and this network "
                                            "refuses what it cannot check\"",
                                        f + "ERR"}));
    EXPECT_EQ(asked,
              (std::vector<std::string>{"url=http://evil.example/", "url=https://notice.example/",
                                        "url=http://broken.example/", "url=http://fine.example/"}));
    const std::string log = WithoutStamps(err);
    EXPECT_NE(log.find("let through with a notice: https://notice.example/"), std::string::npos)
        << log;
    EXPECT_NE(log.find("gives no verdict (status 200, no verdict value)"), std::string::npos)
        << log;
  }
}

TEST(SquidHelper, AnAnswerThatDoesNotComeKeepsNoOtherWaiting) {
  HelperSettings s;
  s.concurrency = 4;
  s.batch = 1;         // each request an exchange of its own (batches: BatchesAnsweredAsTheyCome)
  s.timeoutMs = 2000;  // ample for the other answer, even on a busy machine
  FakeService service;
  std::string err;
  const auto lines = RunLines(s, service.Port(),
                              "1 GET http://silent.example/\n2 GET http://evil.example/\n", err);
  EXPECT_EQ(lines, (std::vector<std::string>{"2" + std::string(kEvilAnswer),
                                             "1 ERR" + std::string(kNotChecked)}));
  EXPECT_EQ(WithoutStamps(err),
            "qlsquid: the service at 127.0.0.1:" + std::to_string(service.Port()) +
                " gives no verdict (receive: Connection timed out); requests pass (fail-open) "
                "until it answers again\n");
}

// The requests read in one round are asked in one exchange and answered, each on its channel,
// as soon as that exchange's answer is in: a batch the service is slow to answer keeps no
// later one waiting.
TEST(SquidHelper, BatchesAnsweredAsTheyCome) {
  HelperSettings s;
  s.concurrency = 8;
  s.timeoutMs = 2000;  // ample for the other batch, even on a busy machine
  FakeService service;
  std::string err;
  const auto lines = RunPieces(
      s, service.Port(),
      {{"1 GET http://silent.example/\n2 GET http://fine.example/\n", {}},
       {"3 GET http://evil.example/\n4 GET http://phish.example/\n5 GET http://fine.example/\n",
        [&] { return service.Exchanges() >= 1; }}},
      err);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "3" + std::string(kEvilAnswer), "4" + std::string(kTrickAnswer), "5 ERR",
                       "1 ERR" + std::string(kNotChecked), "2 ERR" + std::string(kNotChecked)}));
  EXPECT_EQ(service.Batches(), 2u);
  EXPECT_EQ(service.LargestBatch(), 3u);
  EXPECT_NE(err.find("gives no verdict (receive: Connection timed out)"), std::string::npos) << err;
}

// While as many batch exchanges as allowed are in flight, what Squid sends waits, and then goes
// in one exchange; with more allowed, it goes at once.
TEST(SquidHelper, WhatComesWhileTheExchangesAreOutGoesInTheNext) {
  for (const int exchanges : {1, 2}) {
    SCOPED_TRACE(exchanges);
    HelperSettings s;
    s.concurrency = 8;
    s.batchExchanges = exchanges;
    FakeService service;
    std::string err;
    const auto lines =
        RunPieces(s, service.Port(),
                  {{"1 GET http://wait.example/\n", {}},
                   {"2 GET http://evil.example/\n", [&] { return service.Exchanges() >= 1; }},
                   // With two allowed, the second request is out on its own by then.
                   {"3 GET http://fine.example/\n",
                    [&] { return exchanges == 1 || service.Exchanges() >= 2; }},
                   // Once both are in the pipe, the first exchange is answered.
                   {"",
                    [&] {
                      service.Release();
                      return true;
                    }}},
                  err);
    EXPECT_EQ(lines.size(), 3u);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "2" + std::string(kEvilAnswer)), lines.end());
    EXPECT_EQ(service.Batches(), exchanges == 1 ? 1u : 0u);
    EXPECT_EQ(service.Exchanges(), exchanges == 1 ? 2u : 3u);
    EXPECT_EQ(err, "");
  }
}

// An answer that ends before its length: the verdicts whose lines came whole count, the other
// questions of the batch follow the fail mode.
TEST(SquidHelper, ABatchCutShortAnswersWhatCameWhole) {
  HelperSettings s;
  s.concurrency = 8;
  s.failOpen = false;
  FakeService service;
  std::string err;
  const std::string refused =
      " OK message=\"it could not check this address (the address service did not answer), "
      "and this network refuses what it cannot check\"";
  EXPECT_EQ(
      RunLines(s, service.Port(),
               "1 GET http://evil.example/\n2 GET http://cut.example/\n"
               "3 GET http://fine.example/\n",
               err),
      (std::vector<std::string>{"1" + std::string(kEvilAnswer), "2" + refused, "3" + refused}));
  EXPECT_EQ(service.Batches(), 1u);
  EXPECT_NE(WithoutStamps(err).find("gives no verdict (the answer was cut short); requests are "
                                    "refused (fail-closed)"),
            std::string::npos)
      << err;
}

// A service without the batch route (404 to "POST /verdicts"): the batch is asked again one
// request per exchange, and so is what follows, without asking it many at once again; said once.
// A service that takes fewer at once (413): smaller batches, every request answered.
TEST(SquidHelper, ServicesThatTakeFewerQuestionsAtOnceAreAskedSo) {
  HelperSettings s;
  s.concurrency = 8;
  std::string err;
  {
    FakeService old(1, true);
    const auto lines = RunPieces(
        s, old.Port(),
        {{"1 GET http://evil.example/\n2 GET http://fine.example/\n3 GET http://phish.example/\n",
          {}},
         {"4 GET http://evil.example/\n5 GET http://fine.example/\n",
          [&] { return old.Exchanges() >= 4; }}},
        err);
    EXPECT_EQ(lines, (std::vector<std::string>{"1" + std::string(kEvilAnswer), "2 ERR",
                                               "3" + std::string(kTrickAnswer),
                                               "4" + std::string(kEvilAnswer), "5 ERR"}));
    EXPECT_EQ(old.Batches(), 1u);
    EXPECT_EQ(old.Exchanges(), 6u);
    EXPECT_EQ(WithoutStamps(err),
              "qlsquid: the service at 127.0.0.1:" + std::to_string(old.Port()) +
                  " takes one question per exchange (status 404 to many at "
                  "once); asking so\n");
  }
  {
    FakeService fewer(1, false, 2);
    std::string input;
    std::vector<std::string> expected;
    for (int i = 1; i <= 7; ++i) {
      input += std::to_string(i) + (i % 2 ? " GET http://evil.example/\n" : " GET http://x/\n");
      expected.push_back(std::to_string(i) + (i % 2 ? std::string(kEvilAnswer) : " ERR"));
    }
    EXPECT_EQ(RunSorted(s, fewer.Port(), input, err), expected);
    EXPECT_EQ(err, "");
    EXPECT_EQ(fewer.LargestBatch(), 7u);  // refused, then 4 refused, then two at once
    EXPECT_GE(fewer.Batches(), 3u);
  }
}

TEST(SquidHelper, AnOutageIsSaidOnceAndTheReturnOnce) {
  HelperSettings s;
  s.concurrency = 0;
  FakeService service;
  std::string input;
  for (int i = 0; i < 9; ++i)
    input += i >= 2 && i < 6 ? "GET http://drop.example/\n" : "GET http://evil.example/\n";
  std::string err;
  const std::vector<std::string> lines = RunLines(s, service.Port(), input, err);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ERR" + std::string(kNotChecked)), 4);
  const std::string where = "127.0.0.1:" + std::to_string(service.Port());
  EXPECT_EQ(WithoutStamps(err),
            "qlsquid: the service at " + where +
                " gives no verdict (the connection closed without an answer); requests pass "
                "(fail-open) until it answers again\n"
                "qlsquid: the service at " +
                where + " answers again\n");
}

TEST(SquidHelper, NoServiceAndOverlongAnswersFollowTheFailMode) {
  int closedPort = 0;
  {
    platform::TcpSocket probe;
    ASSERT_TRUE(probe.Bind("127.0.0.1", 0));
    closedPort = probe.LocalPort();
  }
  HelperSettings s;
  s.concurrency = 2;
  s.failOpen = false;
  std::string err;
  EXPECT_EQ(RunLines(s, closedPort, "1 GET http://fine.example/\n", err),
            std::vector<std::string>{
                "1 OK message=\"it could not check this address (the address service did not "
                "answer), and this network refuses what it cannot check\""});
  EXPECT_NE(WithoutStamps(err).find("gives no verdict (connect: Connection refused); requests "
                                    "are refused (fail-closed)"),
            std::string::npos)
      << err;
  s.failOpen = true;
  s.maxAnswerBytes = 1000;
  FakeService service;
  EXPECT_EQ(RunLines(s, service.Port(), "1 GET http://huge.example/\n", err),
            std::vector<std::string>{"1 ERR" + std::string(kNotChecked)});
  EXPECT_NE(err.find("(an answer longer than 1000 bytes)"), std::string::npos) << err;
  // A service that does not know the verdict route gives no verdict: the fail mode decides,
  // and cache.log says why.
  s.failOpen = false;
  EXPECT_EQ(RunLines(s, service.Port(), "1 GET http://old.example/\n", err)
                .at(0)
                .rfind("1 OK message=\"it could not check", 0),
            0u);
  EXPECT_NE(err.find("gives no verdict (status 400, no verdict value); requests are refused"),
            std::string::npos)
      << err;
}

TEST(SquidHelper, OverlongLinesAreRefusedAndTheNextLineStillAnswered) {
  HelperSettings s;
  s.maxLineLength = 64;
  FakeService service;
  std::string err;
  EXPECT_EQ(RunSorted(s, service.Port(),
                      "1 GET http://evil.example/" + std::string(100000, 'a') +
                          "\n2 GET http://x/\n3 GET http://evil.example/" + std::string(100, 'a'),
                      err),
            (std::vector<std::string>{"1 BH message=\"a line longer than 64 bytes\"", "2 ERR",
                                      "3 BH message=\"a line longer than 64 bytes\""}));
}

// The helper stops reading where the answer's length says, so that it does not wait for the
// service's close; without a length it must read on to the close.
TEST(SquidHelper, AnAnswerIsWholeAtItsLength) {
  const std::string head = "HTTP/1.0 200\r\nContent-type: text/plain\r\n";
  struct Case {
    std::string raw;
    bool whole;
  } cases[] = {
      {"", false},
      {"HTTP/1.0 204\r\nContent-length: 1\r\n", false},  // the head goes on
      {"HTTP/1.0 204\r\nContent-length: 1\r\n\r\n", false},
      {"HTTP/1.0 204\r\nContent-length: 1\r\n\r\n0", true},
      {head + "Content-length: 27\r\n\r\nproduct=Product 0\r\ndomain=", false},
      {head + "Content-length: 27\r\n\r\nproduct=Product 0\r\ndomain=1", true},
      {head + "CONTENT-LENGTH:\t3 \r\n\r\nabc", true},
      {head + "\r\nabc", false},                                 // no length: the close
      {head + "Content-length: x\r\n\r\nabc", false},            // unreadable: the close
      {head + "Content-length: 99999999999\r\n\r\nabc", false},  // beyond any answer
      {head + "X-Content-length: 1\r\n\r\nabc", false},
      {"HTTP/1.0 200\r\n\r\nContent-length: 1\r\n\r\n", false},  // in the body, not the head
  };
  for (const Case& c : cases) EXPECT_EQ(AnswerIsWhole(c.raw), c.whole) << c.raw;
}

TEST(SquidHelper, WhatTheServiceSentIsReadAsAnAnswerOrAsNone) {
  struct Case {
    std::string_view raw;
    bool answered;
    int status;
    std::string_view body, failure;
  } cases[] = {
      {"HTTP/1.0 200\r\nContent-length: 9\r\n\r\nproduct=X", true, 200, "product=X", ""},
      {"HTTP/1.0 200\r\n\r\n{\"status\":204}", true, 200, "{\"status\":204}", ""},
      {"HTTP/1.0 204", true, 204, "", ""},  // cut short after the status line
      {"", false, 0, "", "the connection closed without an answer"},
      {"HTTP/1.1 200\r\n\r\nx", false, 0, "", "not an HTTP answer"},
      {"HTTP/1.0 2x0\r\n\r\n", false, 0, "", "not an HTTP answer"},
      {"HTTP/1.0 099\r\n\r\n", false, 0, "", "not an HTTP answer"},
      {std::string_view("\0\xff garbage", 10), false, 0, "", "not an HTTP answer"},
  };
  for (const Case& c : cases) {
    const ServiceAnswer a = ReadServiceAnswer(c.raw);
    EXPECT_EQ(a.answered, c.answered) << c.raw;
    EXPECT_EQ(a.status, c.status) << c.raw;
    EXPECT_EQ(a.body, c.body) << c.raw;
    EXPECT_EQ(a.failure, c.failure) << c.raw;
  }
}

TEST(SquidHelper, Settings) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;  // -1: settings come back
    std::string_view text;
  };
  const Case cases[] = {
      {{}, -1, ""},
      {{"--service", "10.0.0.2", "--port=9", "--fail-closed", "--timeout-ms", "250",
        "--concurrency=0", "--max-line-length", "100", "--max-answer", "200"},
       -1,
       ""},
      {{"--in-process", "--base-dir", "/srv/ql", "--registry=/srv/r.db", "--list-key", "AB"},
       -1,
       ""},
      {{"--base-dir"}, 2, "--base-dir needs a value"},
      {{"--help"}, 0, "--fail-open"},
      {{"--version"}, 0, "qlsquid "},
      {{"--port", "0"}, 2, "--port takes a number from 1 to 65535"},
      {{"--concurrency", "-1"}, 2, "--concurrency takes a number"},
      {{"--service", "localhost"}, 2, "--service takes an IPv4 address"},
      {{"--timeout-ms"}, 2, "--timeout-ms needs a value"},
      {{"--frobnicate"}, 2, "unknown option"},
      {{"--batch", "0"}, 2, "--batch takes a number from 1 to 65536"},
      {{"--max-batch-bytes", "63"}, 2, "--max-batch-bytes takes a number from 64"},
  };
  for (const Case& c : cases) {
    std::ostringstream out, err;
    int code = -1;
    const auto s = ParseHelperSettings(c.args, out, err, code);
    EXPECT_EQ(code, c.exitCode) << err.str();
    EXPECT_EQ(s.has_value(), c.exitCode == -1);
    EXPECT_NE((out.str() + err.str()).find(c.text), std::string::npos) << out.str() << err.str();
  }
  int code = -1;
  std::ostringstream out, err;
  const auto defaults = ParseHelperSettings({}, out, err, code);
  EXPECT_TRUE(defaults->failOpen);
  EXPECT_EQ(defaults->servicePort, 21322);
  const auto s = ParseHelperSettings({"--service", "10.0.0.2", "--port=9", "--fail-closed",
                                      "--timeout-ms", "250", "--concurrency=0"},
                                     out, err, code);
  EXPECT_EQ(s->serviceAddress, "10.0.0.2");
  EXPECT_EQ(s->servicePort, 9);
  EXPECT_FALSE(s->failOpen);
  EXPECT_EQ(s->timeoutMs, 250);
  EXPECT_EQ(s->concurrency, 0);
  EXPECT_FALSE(s->inProcess);
  const auto batched = ParseHelperSettings(
      {"--batch", "16", "--max-batch-bytes=4096", "--batch-exchanges", "3"}, out, err, code);
  EXPECT_EQ(batched->batch, 16);
  EXPECT_EQ(batched->batchExchanges, 3);
  EXPECT_EQ(batched->maxBatchBytes, 4096u);
  EXPECT_EQ(defaults->batch, 256);
  const auto here = ParseHelperSettings(
      {"--in-process", "--base-dir", "/srv/ql", "--registry=/srv/r.db", "--list-key", "AB"}, out,
      err, code);
  EXPECT_TRUE(here->inProcess);
  EXPECT_EQ(here->baseDir, "/srv/ql");
  EXPECT_EQ(here->registryPath, "/srv/r.db");
  EXPECT_EQ(here->listKey, "AB");
}

}  // namespace
}  // namespace ql::squid
