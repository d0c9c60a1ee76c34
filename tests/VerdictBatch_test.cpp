#include "webtest/VerdictBatch.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/TimelessText.h"
#include "httpd/HttpConnection.h"
#include "tests/ScratchStore.h"
#include "webtest/VerdictJson.h"
#include "webtest/WebTestHandler.h"

namespace ql {
namespace {

std::string Post(const std::string& body) {
  return "POST /verdicts HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string BodyOf(const std::string& answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// The counters as name and count.
std::map<std::string, long> Counts(TWebAddressTest& engine) {
  std::string text;
  engine.GetStatsText(text);
  std::map<std::string, long> counts;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) counts[line.substr(0, eq)] = std::stol(line.substr(eq + 1));
  }
  return counts;
}

std::map<std::string, long> Minus(std::map<std::string, long> a,
                                  const std::map<std::string, long>& b) {
  for (auto& [name, count] : a) count -= b.count(name) ? b.at(name) : 0;
  return a;
}

// The questions asked one at a time, each answer ended by LF: on the verdict route where it
// takes the query, and otherwise as the batch answers a line, logged into probe's log.
std::string AskedOneByOne(TWebAddressTest& engine, const HttpHandler& single,
                          const HttpExchangeProbe& probe,
                          const std::vector<std::string>& questions) {
  std::string answers;
  for (const std::string& q : questions) {
    // The verdict route gives the object for a query of a known kind; for any other line the
    // batch gives the verdict object all the same.
    if (VerdictRouteQuery("/verdict/" + q) && q.find('\r') == std::string::npos)
      answers += BodyOf(probe.Run(single, "GET /verdict/" + q + " HTTP/1.0\r\n\r\n"));
    else
      answers +=
          AnswerOneVerdict(engine, q, [&](std::string_view line) { probe.Log()->AppendNow(line); });
    answers += "\n";
  }
  return answers;
}

class VerdictBatch : public testing::ScratchStore {
 protected:
  static std::shared_ptr<TWebAddressTest> Engine(std::size_t maxQuestions) {
    WebAddressTestSettings s;
    s.baseDir = std::string(QL_BINARY_DIR) + "/bin/";
    s.watchLists = false;
    s.maxVerdictsPerExchange = maxQuestions;
    return std::make_shared<TWebAddressTest>(s);
  }
};

// Each question of a batch is answered, counted and logged exactly as the verdict route answers,
// counts and logs the same query asked on its own, in the order of the questions; a bad line
// gets its own verdict in its place; too many questions are refused whole, before any is judged.
TEST_F(VerdictBatch, EachQuestionAsTheVerdictRouteAnswersItInOrder) {
  const struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> questions;  // as the route should read them
    int status = 200;
    std::size_t limit = 256;
  } cases[] = {
      {"lists, tricks, every kind, in any case",
       "url=http://www.evil-bank.example/\nurl=http://paypal.com.evil.test/\n"
       "domain=www.evil-bank.example\ncookie=tracker.example.com\nurl=http://fine.example/\n"
       "URL=http://exploit.example.com/kit/landing.php\n",
       {"url=http://www.evil-bank.example/", "url=http://paypal.com.evil.test/",
        "domain=www.evil-bank.example", "cookie=tracker.example.com", "url=http://fine.example/",
        "URL=http://exploit.example.com/kit/landing.php"}},
      {"CR LF line ends, the last line without one",
       "url=http://www.evil-bank.example/\r\nurl=http://fine.example/a\rb\r\n"
       "url=http://www.paypal.com.evil.test/",
       {"url=http://www.evil-bank.example/", "url=http://fine.example/a\rb",
        "url=http://www.paypal.com.evil.test/"}},
      {"bad lines among good ones keep their places",
       "url=http://www.evil-bank.example/\nbogus=x\nnothing\n\nurl=http://paypal.com.evil.test/\n",
       {"url=http://www.evil-bank.example/", "bogus=x", "nothing", "",
        "url=http://paypal.com.evil.test/"}},
      {"one question", "url=http://www.evil-bank.example/\n",
       {"url=http://www.evil-bank.example/"}},
      {"an empty body asks nothing", "", {}},
      {"as many questions as the limit allows",
       "url=http://a.evil-bank.example/\nurl=http://b.evil-bank.example/\n"
       "url=http://c.evil-bank.example/",
       {"url=http://a.evil-bank.example/", "url=http://b.evil-bank.example/",
        "url=http://c.evil-bank.example/"},
       200, 3},
      {"one question more than the limit",
       "url=http://a.evil-bank.example/\nurl=http://b.evil-bank.example/\n"
       "url=http://c.evil-bank.example/\nurl=http://d.evil-bank.example/\n",
       {}, 413, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::shared_ptr<TWebAddressTest> engine = Engine(c.limit);
    const HttpExchangeProbe batchProbe, singleProbe;
    const HttpHandler batch = WebTestHandler(engine, batchProbe.Log());
    const HttpHandler single = WebTestHandler(engine, singleProbe.Log());

    const auto before = Counts(*engine);
    const std::string answer = batchProbe.Run(batch, Post(c.body));
    const auto afterBatch = Counts(*engine);
    const std::string expected = AskedOneByOne(*engine, single, singleProbe, c.questions);
    const auto afterSingles = Counts(*engine);

    if (c.status == 200) {
      EXPECT_EQ(answer.rfind("HTTP/1.0 200\r\nContent-type: application/x-ndjson\r\n", 0), 0u)
          << answer;
      EXPECT_EQ(BodyOf(answer), expected);
    } else {
      EXPECT_EQ(answer.rfind("HTTP/1.0 413\r\nContent-type: text/plain\r\n", 0), 0u) << answer;
      EXPECT_EQ(BodyOf(answer), "more than 3 questions in one exchange\n");
    }
    EXPECT_EQ(Timeless(batchProbe.LogText()), Timeless(singleProbe.LogText()));
    EXPECT_EQ(Minus(afterBatch, before), Minus(afterSingles, afterBatch));
    // Every batch here with questions asks about a listed domain: the counts moved.
    const auto none = Minus(before, before);
    if (c.status != 200) {
      EXPECT_EQ(Minus(afterBatch, before), none);
    } else if (!c.questions.empty()) {
      EXPECT_NE(Minus(afterBatch, before), none);
    }
  }
}

// Only POST to the target itself is the batch; everything else is answered as it always was.
// A body over the exchange's limit is not read, as for every request: no answer at all.
TEST_F(VerdictBatch, OtherMethodsTargetsAndOverlongBodiesAreAnsweredAsBefore) {
  const std::shared_ptr<TWebAddressTest> engine = Engine(256);
  HttpDaemonSettings small;
  small.maxBodySize = 40;
  const HttpExchangeProbe probe(small);
  const HttpHandler handler = WebTestHandler(engine, probe.Log());
  const std::string body = "url=http://www.evil-bank.example/\n";
  const struct Case {
    std::string request;
    std::string answer;  // without its date
  } cases[] = {
      {"GET /verdicts HTTP/1.0\r\n\r\n",
       "HTTP/1.0 404\r\nContent-type: text/plain\r\nContent-length: 1\r\nConnection: "
       "close\r\nServer: Trevok Quellor 2.0\r\n\r\n0"},
      {"POST /verdicts/ HTTP/1.0\r\nContent-Length: 34\r\n\r\n" + body,
       "HTTP/1.0 404\r\nContent-type: text/plain\r\nContent-length: 1\r\nConnection: "
       "close\r\nServer: Trevok Quellor 2.0\r\n\r\n0"},
      {"post /verdicts HTTP/1.0\r\nContent-Length: 34\r\n\r\n" + body,
       "HTTP/1.0 504\r\nContent-length: 0\r\nConnection: close\r\nServer: Trevok Quellor "
       "2.0\r\n\r\n"},
      {Post(body + body), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(Timeless(probe.Run(handler, c.request)), c.answer);
  }
  EXPECT_EQ(probe.LogText(), "");
}

}  // namespace
}  // namespace ql
