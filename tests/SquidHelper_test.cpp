#include "clients/squid/SquidHelper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ql::squid {
namespace {

ServiceAnswer Verdict(int status, std::string body) {
  ServiceAnswer a;
  a.answered = true;
  a.status = status;
  a.body = std::move(body);
  return a;
}

// A stand-in for the service: flags addresses holding "evil", says what it was asked.
ServiceAnswer FakeService(std::string_view query) {
  if (query.find("evil") != std::string_view::npos)
    return Verdict(200, "product=Fake \"Bank\"\r\ndomain=1\r\nurl=1");
  if (query.find("phish") != std::string_view::npos)
    return Verdict(200, "product=Possible URL Spoofing (Subdomain)\r\nphishing=1");
  return Verdict(204, "0");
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

TEST(SquidHelper, AnswersFollowTheVerdictAndTheFailMode) {
  HelperRequest r;
  r.channel = "4";
  r.query = "url=http://a.example/";
  EXPECT_EQ(
      AnswerLine(r, Verdict(200, "product=Fake \"Bank\"\\x\r\ndomain=1\r\nurl=1"), true),
      "4 OK message=\"Fake \\\"Bank\\\"\\\\x, on the bad-domain list and the URL blacklist\"");
  EXPECT_EQ(AnswerLine(r, Verdict(200, "product=Tracker"), true), "4 OK message=\"Tracker\"");
  EXPECT_EQ(AnswerLine(r, Verdict(204, "0"), false), "4 ERR");
  ServiceAnswer down;
  down.failure = "connect: Connection refused";
  EXPECT_EQ(AnswerLine(r, down, true).rfind("4 ERR", 0), 0u);
  EXPECT_EQ(AnswerLine(r, down, false).rfind("4 OK message=", 0), 0u);
  // An answer that is no verdict counts as none.
  EXPECT_EQ(AnswerLine(r, Verdict(500, ""), false).rfind("4 OK message=", 0), 0u);
  EXPECT_EQ(AnswerLine(r, Verdict(400, "0"), true).rfind("4 ERR", 0), 0u);
  r.problem = "no address";
  EXPECT_EQ(AnswerLine(r, Verdict(200, "product=X"), true), "4 BH message=\"no address\"");
}

TEST(SquidHelper, TheBlockPageSaysWhatWasFoundInWords) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"product=Fake Bank\r\ndomain=1", "Fake Bank, on the bad-domain list"},
      {"product=Tracker\r\nurl=1", "Tracker, on the URL blacklist"},
      {"product=Possible URL Spoofing (Login)\r\nphishing=1",
       "a phishing trick: a trusted name stands before an \"@\" in the address, and the browser "
       "would go to the host after it"},
      {"product=Possible URL Spoofing (Subdomain)\r\nphishing=1\r\ndomain=1",
       "a phishing trick: a well-known site's name is put in front of an unrelated domain; and "
       "on the bad-domain list"},
      {"product=Possible URL Spoofing (New Kind)\r\nphishing=1",
       "a phishing trick: the address looks made to pass for another site"},
      {"product=Old Service", "Old Service"},  // no checks named: the product alone
  };
  for (const auto& [body, words] : cases) EXPECT_EQ(BlockMessage(body), words) << body;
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

// Runs the helper over input with the fake service; answers sorted by channel.
std::vector<std::string> RunLines(const HelperSettings& s, const std::string& input,
                                  std::string& err, const ServiceAsker& ask = FakeService) {
  std::istringstream in(input);
  std::ostringstream out, errStream;
  RunHelper(s, in, out, errStream, ask);
  err = errStream.str();
  std::vector<std::string> lines;
  std::istringstream o(out.str());
  for (std::string line; std::getline(o, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(SquidHelper, ManyChannelsAtOnceEachAnsweredOnce) {
  HelperSettings s;
  s.concurrency = 8;
  std::string input;
  std::vector<std::string> expected;
  for (int i = 0; i < 200; ++i) {
    const bool evil = i % 3 == 0;
    input += std::to_string(i) + " GET http://" + (evil ? "evil" : "fine") + ".example/" +
             std::to_string(i) + "\r\n";
    expected.push_back(std::to_string(i) +
                       (evil
                            ? " OK message=\"Fake \\\"Bank\\\", on the bad-domain list and the URL "
                              "blacklist\""
                            : " ERR"));
  }
  input += "bad line\n201 GET http://phish.example/";  // no line end at the very end
  expected.push_back(
      "201 OK message=\"a phishing trick: a well-known site's name is put in front of an "
      "unrelated domain\"");
  expected.push_back("bad BH message=\"the channel is not a number\"");
  std::sort(expected.begin(), expected.end());
  std::string err;
  std::atomic<int> atOnce{0}, most{0};
  const auto slow = [&](std::string_view q) {
    const int now = ++atOnce;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --atOnce;
    return FakeService(q);
  };
  EXPECT_EQ(RunLines(s, input, err, slow), expected);
  EXPECT_EQ(err, "");
  EXPECT_GT(most.load(), 1);  // the channels were answered side by side
  EXPECT_LE(most.load(), 8);
}

TEST(SquidHelper, AnOutageIsSaidOnceAndTheReturnOnce) {
  HelperSettings s;
  s.concurrency = 0;
  s.servicePort = 4321;
  std::atomic<int> calls{0};
  const auto flaky = [&](std::string_view q) {
    const int n = calls++;
    if (n >= 2 && n < 6) {
      ServiceAnswer a;
      a.failure = "connect: Connection refused";
      return a;
    }
    return FakeService(q);
  };
  std::string input;
  for (int i = 0; i < 9; ++i) input += "GET http://evil.example/\n";
  std::string err;
  const std::vector<std::string> lines = RunLines(s, input, err, flaky);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("ERR", 0) == 0; }),
            4);
  EXPECT_EQ(WithoutStamps(err),
            "qlsquid: the service at 127.0.0.1:4321 gives no verdict (connect: Connection "
            "refused); requests pass (fail-open) until it answers again\n"
            "qlsquid: the service at 127.0.0.1:4321 answers again\n");
}

TEST(SquidHelper, OverlongLinesAreRefusedAndTheNextLineStillAnswered) {
  HelperSettings s;
  s.maxLineLength = 64;
  std::string err;
  const auto lines = RunLines(
      s, "1 GET http://evil.example/" + std::string(100000, 'a') + "\n2 GET http://x/\n", err);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "1 BH message=\"a line longer than 64 bytes\"");
  EXPECT_EQ(lines[1], "2 ERR");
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
      {head + "\r\nabc", false},                                     // no length: the close
      {head + "Content-length: x\r\n\r\nabc", false},              // unreadable: the close
      {head + "Content-length: 99999999999\r\n\r\nabc", false},    // beyond any answer
      {head + "X-Content-length: 1\r\n\r\nabc", false},
      {"HTTP/1.0 200\r\n\r\nContent-length: 1\r\n\r\n", false},  // in the body, not the head
  };
  for (const Case& c : cases) EXPECT_EQ(AnswerIsWhole(c.raw), c.whole) << c.raw;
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
      {{"--help"}, 0, "--fail-open"},
      {{"--version"}, 0, "qlsquid "},
      {{"--port", "0"}, 2, "--port takes a number from 1 to 65535"},
      {{"--concurrency", "-1"}, 2, "--concurrency takes a number"},
      {{"--service", "localhost"}, 2, "--service takes an IPv4 address"},
      {{"--timeout-ms"}, 2, "--timeout-ms needs a value"},
      {{"--frobnicate"}, 2, "unknown option"},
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
}

}  // namespace
}  // namespace ql::squid
