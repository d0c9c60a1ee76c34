#include "tools/QlExplain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/ListCipher.h"
#include "platform/Files.h"

namespace fs = std::filesystem;

namespace ql {
namespace {

// A list file's name relative to the base folder, as the system writes paths.
std::string InIncludes(const char* leaf) {
  return (fs::path("Includes") / leaf).string();
}

// A base folder with enciphered lists in Includes/, removed at the end.
class ExplainLists : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    dir_ = fs::temp_directory_path() /
           ("ql_explain_" + std::to_string(n++) + "_" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir_ / "Includes");
    Write("Cookies",
          "// cookie hosts\r\ntracker.example=Cookie Tracker\r\nads.example=Cookie Ads\r\n");
    Write("Domains",
          "// domains\nbad.example=Bad Domain\n\nevil.example=Evil Domain\nbad.example=Repeat\n"
          ".dot.example=Subdomains Only\n/slash.example=After a Slash Only\n");
    Write("URL-Blacklist", "Listed URL=http://shop.example/login\r\nPath Thing=/phish/\r\n");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void Write(const std::string& name, std::string_view plain) {
    ASSERT_TRUE(platform::WriteWholeFile((dir_ / "Includes" / (name + ".wql")).string(),
                                         EncipherListBytes(plain, kDefaultListKeyHex))
                    .ok());
  }
  WebAddressTestSettings Settings() const {
    WebAddressTestSettings s;
    s.baseDir = (dir_ / "").string();
    s.countDetections = false;
    return s;
  }
  fs::path dir_;
};

// Explain gives the engine's own answer, and its match names the file and line that answered.
TEST_F(ExplainLists, AnswersAsTheEngineAndNamesTheEntry) {
  struct Case {
    const char* query;
    const char* file;  // in Includes; nullptr: no match
    std::size_t line;
    std::size_t lists;  // list hits behind verdict lines
  } cases[] = {
      {"cookie=www.tracker.example", "Cookies.wql", 2, 0},
      {"COOKIE=ads.example", "Cookies.wql", 3, 0},
      {"cookie=example", "Cookies.wql", 2, 0},  // part of a listed host
      {"cookie=nothing.zz", nullptr, 0, 0},
      {"domain=www.bad.example", "Domains.wql", 2, 0},
      {"domain=bad.example", nullptr, 0, 0},  // neither ".bad.example" nor "/bad.example" in it
      {"url=http://sub.evil.example/x", "Domains.wql", 4, 1},
      {"url=http://bad.example/", "Domains.wql", 2, 1},
      {"url=https://shop.example/login?next=1", "URL-Blacklist.wql", 1, 1},
      {"url=http://bad.example/phish/x", "URL-Blacklist.wql", 2, 2},
      {"url=http://paypal.com.evil.example/", nullptr, 0, 1},  // the analysis names the product
      {"url=http://clean.example/", nullptr, 0, 0},
      {"url=bad.example", nullptr, 0, 0},  // no "://": nothing is scanned
      {"no equals sign", nullptr, 0, 0},
      {"other=bad.example", nullptr, 0, 0},
  };
  TWebAddressTest engine(Settings());
  Explainer explainer(Settings());
  EXPECT_TRUE(explainer.Warnings().empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::string body;
    const int status = engine.TestAddress(c.query, body);
    const Explanation e = explainer.Explain(c.query);
    EXPECT_EQ(e.status, status);
    EXPECT_EQ(e.body, body);
    EXPECT_EQ(e.lists.size(), c.lists);
    if (c.file == nullptr) {
      EXPECT_FALSE(e.match.has_value());
      continue;
    }
    ASSERT_TRUE(e.match.has_value());
    EXPECT_EQ(e.match->file, InIncludes(c.file));
    EXPECT_EQ(e.match->line, c.line);
    // The product the answer names is the matched entry's name.
    EXPECT_EQ(body.substr(0, body.find('\r')),
              "product=" + e.match->entry.substr(0, e.match->entry.find('=')));
  }
}

// A domain query that is exactly a listed domain finds nothing (each entry has "." or "/" before
// the name); the answer stays, and a note says so and names the queries that would match, which
// do.
TEST_F(ExplainLists, NotesAListedDomainItsDomainQueryDoesNotFind) {
  const std::string domains = InIncludes("Domains.wql");
  struct Case {
    const char* query;
    std::string note;  // empty: none
    std::vector<std::string> matching;
  } cases[] = {
      {"domain=bad.example",
       "the domain query compares the text as given: \"bad.example\" is listed (" + domains +
           " line 2) and would match as a subdomain (\"domain=www.bad.example\") or as a URL "
           "(\"url=http://bad.example/\")",
       {"domain=www.bad.example", "url=http://bad.example/"}},
      {"DOMAIN=Bad.Example",
       "the domain query compares the text as given: \"Bad.Example\" is listed (" + domains +
           " line 2) and would match as a subdomain (\"domain=www.Bad.Example\") or as a URL "
           "(\"url=http://Bad.Example/\")",
       {"domain=www.Bad.Example", "url=http://Bad.Example/"}},
      {"domain=dot.example",
       "the domain query compares the text as given: \"dot.example\" is listed (" + domains +
           " line 6) and would match as a subdomain (\"domain=www.dot.example\")",
       {"domain=www.dot.example"}},
      {"domain=slash.example",
       "the domain query compares the text as given: \"slash.example\" is listed (" + domains +
           " line 7) and would match as a URL (\"url=http://slash.example/\")",
       {"url=http://slash.example/"}},
      {"domain=www.bad.example", "", {}},  // found: nothing to note
      {"domain=ad.example", "", {}},       // the end of a listed name, not a listed name
      {"domain=bad.example.", "", {}},
      {"domain=", "", {}},
      {"domain=clean.example", "", {}},
      {"url=http://dot.example/", "", {}},  // a URL query is not noted
  };
  TWebAddressTest engine(Settings());
  Explainer explainer(Settings());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Explanation e = explainer.Explain(c.query);
    std::string body;
    EXPECT_EQ(e.status, engine.TestAddress(c.query, body));
    if (c.note.empty()) {
      EXPECT_TRUE(e.notes.empty()) << e.notes.front();
      continue;
    }
    EXPECT_EQ(e.status, 204);
    EXPECT_EQ(e.notes, std::vector<std::string>{c.note});
    EXPECT_NE(ExplanationText(e).find("\nnote    " + c.note + "\n"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(ExplanationJson(e))["notes"][0], c.note);
    for (const std::string& q : c.matching) EXPECT_EQ(engine.TestAddress(q, body), 200) << q;
  }
}

// The analysis steps come in order, stop at the one that fired, and agree with the answer.
TEST_F(ExplainLists, StepsEndWhereTheAnalysisEnds) {
  Explainer explainer(Settings());
  const Explanation spoof = explainer.Explain("url=http://paypal.com.evil.example/");
  ASSERT_FALSE(spoof.steps.empty());
  EXPECT_EQ(spoof.steps.back().name, "subdomain");
  EXPECT_TRUE(spoof.steps.back().fired);
  EXPECT_NE(spoof.steps.back().subject.find("paypal.com"), std::string::npos);
  for (std::size_t i = 0; i + 1 < spoof.steps.size(); ++i) EXPECT_FALSE(spoof.steps[i].fired);
  EXPECT_EQ(spoof.steps[0].name, "scheme");
  EXPECT_EQ(spoof.steps[1].name, "decode");
  EXPECT_EQ(spoof.steps[1].subject, "paypal.com.evil.example/");

  const Explanation clean = explainer.Explain("url=http://clean.example/a");
  ASSERT_FALSE(clean.steps.empty());
  EXPECT_EQ(clean.steps.back().name, "script-name");
  for (const SpoofingStep& s : clean.steps) EXPECT_FALSE(s.fired) << s.name;

  EXPECT_TRUE(explainer.Explain("url=ftp://x.example/").steps.size() == 1);
  EXPECT_TRUE(explainer.Explain("domain=x.example").steps.empty());
}

TEST_F(ExplainLists, JsonHoldsTheFieldsAndEveryByte) {
  Explainer explainer(Settings());
  const nlohmann::json j = nlohmann::json::parse(
      ExplanationJson(explainer.Explain("url=http://bad.example/phish/\xE9")));
  EXPECT_EQ(j["query"], "url=http://bad.example/phish/\xC3\xA9");  // Latin-1 e-acute as UTF-8
  EXPECT_EQ(j["status"], 200);
  EXPECT_EQ(j["body"], "product=Path Thing\r\ndomain=1\r\nurl=1");
  EXPECT_EQ(j["match"]["file"], InIncludes("URL-Blacklist.wql"));
  EXPECT_EQ(j["match"]["line"], 2);
  EXPECT_EQ(j["match"]["entry"], "Path Thing=/PHISH/");
  EXPECT_EQ(j["lists"].size(), 2u);
  EXPECT_EQ(j["action"], "block");
  EXPECT_EQ(j["covers"], "host");  // the Domains entry is the host itself
  EXPECT_TRUE(j["trick"].is_null());
  const nlohmann::json spoof =
      nlohmann::json::parse(ExplanationJson(explainer.Explain("url=http://x.example/paypal.com/")));
  EXPECT_EQ(
      spoof["trick"],
      (nlohmann::json{{"kind", "domain-in-path"}, {"brand", "paypal.com"}, {"where", "path"}}));
  EXPECT_EQ(spoof["action"], "notice");
  ASSERT_TRUE(j["steps"].is_array());
  EXPECT_EQ(j["steps"][0]["name"], "scheme");
  EXPECT_EQ(j["steps"][0]["fired"], false);
  EXPECT_TRUE(nlohmann::json::parse(ExplanationJson(explainer.Explain("x")))["match"].is_null());
}

// A query that an exception covers is answered as clean, and the exception is named: no list
// entry, no analysis step.
TEST_F(ExplainLists, NamesTheExceptionThatCoveredAQuery) {
  Write("Exceptions", "// let through\r\nShop=https://shop.example/login\r\nBad=bad.example\r\n");
  Explainer explainer(Settings());
  struct Case {
    const char* query;
    std::size_t line;  // 0: no exception
  } cases[] = {
      {"url=http://www.bad.example/phish/x", 3},
      {"url=https://shop.example/login?next=1", 2},
      {"domain=www.bad.example", 3},
      {"cookie=bad.example", 3},
      {"url=https://shop.example/login.php", 0},  // not at a boundary of its path
      {"url=http://paypal.com.evil.example/", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Explanation e = explainer.Explain(c.query);
    if (c.line == 0) {
      EXPECT_FALSE(e.exception);
      EXPECT_EQ(e.status, 200);
      continue;
    }
    ASSERT_TRUE(e.exception);
    EXPECT_EQ(e.exception->file, InIncludes("Exceptions.wql"));
    EXPECT_EQ(e.exception->line, c.line);
    EXPECT_EQ(e.status, 204);
    EXPECT_EQ(e.body, "0");
    EXPECT_FALSE(e.match);
    EXPECT_TRUE(e.lists.empty());
    EXPECT_TRUE(e.steps.empty());
  }
  const Explanation e = explainer.Explain("url=http://www.bad.example/");
  EXPECT_NE(ExplanationText(e).find("except  " + InIncludes("Exceptions.wql") +
                                    " line 3: Bad=bad.example  "
                                    "(entry Bad=BAD.EXAMPLE)"),
            std::string::npos)
      << ExplanationText(e);
  const nlohmann::json j = nlohmann::json::parse(ExplanationJson(e));
  EXPECT_EQ(j["exception"]["file"], InIncludes("Exceptions.wql"));
  EXPECT_EQ(j["exception"]["line"], 3);
  EXPECT_EQ(j["exception"]["entry"], "Bad=BAD.EXAMPLE");
  EXPECT_EQ(j["exception"]["text"], "Bad=bad.example");
  EXPECT_TRUE(nlohmann::json::parse(
                  ExplanationJson(explainer.Explain("url=http://clean.example/")))["exception"]
                  .is_null());
}

TEST_F(ExplainLists, CommandLine) {
  const auto run = [&](const std::vector<std::string_view>& args, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    const int code = RunExplain(args, in, out, err);
    return std::make_tuple(code, out.str(), err.str());
  };
  const std::string base = (dir_ / "").string();
  auto [code, out, err] = run({"--base-dir", base, "--json"}, "domain=www.bad.example\r\nx\n");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(err, "");
  std::istringstream lines(out);
  std::string line;
  std::vector<int> statuses;
  while (std::getline(lines, line)) statuses.push_back(nlohmann::json::parse(line)["status"]);
  EXPECT_EQ(statuses, (std::vector<int>{200, 404}));

  std::tie(code, out, err) = run({"--base-dir", base, "domain=www.bad.example"});
  EXPECT_EQ(code, 0);
  EXPECT_NE(out.find(InIncludes("Domains.wql") + " line 2: bad.example=Bad Domain"),
            std::string::npos);

  for (const auto& args : {std::vector<std::string_view>{"--base-dir", "/no/such/folder/", "x"},
                           std::vector<std::string_view>{"--list-key", "12", "x"},
                           std::vector<std::string_view>{"--frob"}}) {
    std::tie(code, out, err) = run(args);
    EXPECT_EQ(code, 2);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err.rfind("qlcheck: ", 0), 0u);
  }
}

}  // namespace
}  // namespace ql
