#include "webtest/Verdict.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "webtest/VerdictJson.h"
#include "webtest/WebAddressTest.h"

namespace ql {
namespace {

// The engine with the sample lists the build enciphers (data/*.txt) and the built-in tables.
TWebAddressTest& SampleEngine() {
  static TWebAddressTest engine([] {
    WebAddressTestSettings s;
    s.baseDir = std::string(QL_BINARY_DIR) + "/bin/";
    s.countDetections = false;
    s.watchLists = false;
    return s;
  }());
  return engine;
}

struct Expected {
  std::string query;
  int status;
  std::string text;
  std::vector<std::string> entries;  // "Includes/Domains.wql:4 Fake Bank=.EVIL-BANK.EXAMPLE"
  std::string trick;                 // "kind brand where", or ""
  std::string covers;
  std::string action;
  std::string host;
};

std::string TrickText(const Verdict& v) {
  if (!v.trick) return "";
  return std::string(TrickKindName(v.trick->kind)) + " " + v.trick->brand + " " +
         std::string(TrickPlaceName(v.trick->place));
}

// Queries on the sample lists, with what their verdicts tell.
const Expected kCases[] = {
    // Lists: the entry as loaded, with its file and line; a Domains hit on the host covers it.
    {"url=http://www.evil-bank.example/login",
     200,
     "product=Fake Bank\r\ndomain=1",
     {"Includes/Domains.wql:4 Fake Bank=.EVIL-BANK.EXAMPLE"},
     "",
     "host",
     "block",
     "www.evil-bank.example"},
    {"url=https://evil-bank.example:8443/",
     200,
     "product=Fake Bank\r\ndomain=1",
     {"Includes/Domains.wql:4 Fake Bank=/EVIL-BANK.EXAMPLE"},
     "",
     "host",
     "block",
     "evil-bank.example"},
    // The "/" form met in the path concerns this address, not the host.
    {"url=http://blog.example.org/evil-bank.example/review",
     200,
     "product=Fake Bank\r\ndomain=1",
     {"Includes/Domains.wql:4 Fake Bank=/EVIL-BANK.EXAMPLE"},
     "",
     "address",
     "block",
     "blog.example.org"},
    // So is one in the user part: the host is another.
    {"url=http://evil-bank.example@shop.example.org/",
     200,
     "product=Fake Bank\r\ndomain=1",
     {"Includes/Domains.wql:4 Fake Bank=/EVIL-BANK.EXAMPLE"},
     "",
     "address",
     "block",
     "shop.example.org"},
    {"url=http://exploit.example.com/kit/landing.php",
     200,
     "product=Example Exploit Kit\r\nurl=1",
     {"Includes/URL-Blacklist.wql:3 Example Exploit Kit=/EXPLOIT.EXAMPLE.COM/KIT/LANDING.PHP"},
     "",
     "address",
     "block",
     "exploit.example.com"},
    {"domain=www.evil-bank.example",
     200,
     "product=Fake Bank",
     {"Includes/Domains.wql:4 Fake Bank=.EVIL-BANK.EXAMPLE"},
     "",
     "host",
     "block",
     "www.evil-bank.example"},
    {"Cookie=www.tracker.example.com",
     200,
     "product=Example Tracker",
     {"Includes/Cookies.wql:3 Example Tracker=.TRACKER.EXAMPLE.COM"},
     "",
     "host",
     "block",
     "www.tracker.example.com"},
    // A listed host that also pretends to be a brand: both told, the trick names the product.
    {"url=http://paypal.com.evil-bank.example/",
     200,
     "product=Possible URL Spoofing (Subdomain)\r\nphishing=1\r\ndomain=1",
     {"Includes/Domains.wql:4 Fake Bank=.EVIL-BANK.EXAMPLE"},
     "subdomain paypal.com host",
     "host",
     "block",
     "paypal.com.evil-bank.example"},
    // Tricks about the host itself.
    {"url=http://paypal.com.evil.test/",
     200,
     "product=Possible URL Spoofing (Subdomain)\r\nphishing=1",
     {},
     "subdomain paypal.com host",
     "host",
     "block",
     "paypal.com.evil.test"},
    {"url=http://www.paypal.com@evil.test/",
     200,
     "product=Possible URL Spoofing (Subdomain)\r\nphishing=1",
     {},
     "subdomain paypal.com user",
     "host",
     "block",
     "evil.test"},
    {"url=http://secure.paypal.com@10.0.0.7/",
     200,
     "product=Possible URL Spoofing (Login)\r\nphishing=1",
     {},
     "login paypal.com user",
     "host",
     "block",
     "10.0.0.7"},
    {"url=http://www.xn--pypal-4ve.com/",
     200,
     "product=Possible URL Spoofing (Unicode)\r\nphishing=1",
     {},
     "unicode paypal.com host",
     "host",
     "block",
     "www.xn--pypal-4ve.com"},
    // The brand's own host with a marker elsewhere imitates nothing.
    {"url=https://www.paypal.com/search?q=xn--",
     200,
     "product=Possible URL Spoofing (Unicode)\r\nphishing=1",
     {},
     "unicode paypal.com query",
     "address",
     "allow",
     "www.paypal.com"},
    // A brand's name in the path of another host: a notice.
    {"url=http://web.archive.org/web/2020/https://www.paypal.com/",
     200,
     "product=Possible URL Spoofing (Domain in Path)\r\nphishing=1",
     {},
     "domain-in-path paypal.com path",
     "address",
     "notice",
     "web.archive.org"},
    // A brand's address carried as a value: allowed, though the design's route reports it.
    {"url=https://www.google.com/url?q=https://www.paypal.com/",
     200,
     "product=Possible URL Spoofing (Domain in Path)\r\nphishing=1",
     {},
     "domain-in-path paypal.com query",
     "address",
     "allow",
     "www.google.com"},
    {"url=https://www.facebook.com/sharer/sharer.php?u=https%3A%2F%2Fwww.ebay.de%2F",
     200,
     "product=Possible URL Spoofing (Domain in Path)\r\nphishing=1",
     {},
     "domain-in-path ebay.de query",
     "address",
     "allow",
     "www.facebook.com"},
    {"url=https://mail.example.org/#inbox/paypal.com.statement",
     200,
     "product=Possible URL Spoofing (Domain in Path)\r\nphishing=1",
     {},
     "domain-in-path paypal.com fragment",
     "address",
     "allow",
     "mail.example.org"},
    // An escaped "?" starts no query: the brand sits in the path.
    {"url=http://evil.test/%3Fpaypal.com/login",
     200,
     "product=Possible URL Spoofing (Domain in Path)\r\nphishing=1",
     {},
     "domain-in-path paypal.com path",
     "address",
     "notice",
     "evil.test"},
    // A carried brand does not hide a trick in the path: the row in the path is told.
    {"url=http://evil.test/paypal.com/signin?from=ebay.de",
     200,
     "product=Possible URL Spoofing (Domain in Path)\r\nphishing=1",
     {},
     "domain-in-path paypal.com path",
     "address",
     "notice",
     "evil.test"},
    {"url=http://evil.test/cgi-bin/webscr?cmd=_login&ret=paypal.com",
     200,
     "product=Possible URL Spoofing (Domain in Path)\r\nphishing=1",
     {},
     "script-name /cgi-bin/webscr path",
     "address",
     "block",
     "evil.test"},
    // Login scripts and script signatures.
    {"url=http://evil.test/cgi-bin/webscr?cmd=_login",
     200,
     "product=Possible URL Spoofing (Script Name)\r\nphishing=1",
     {},
     "script-name /cgi-bin/webscr path",
     "address",
     "block",
     "evil.test"},
    {"url=http://shop.example.org/item?x=%22%20onmouseover=alert(1)",
     200,
     "product=Possible URL Spoofing (Javascript)\r\nphishing=1",
     {},
     "javascript  onmouseover= query",
     "address",
     "block",
     "shop.example.org"},
    // A brand's link that leads elsewhere: a notice; to another brand: nothing imitated.
    {"url=http://www.ebay.com/ws/eBayISAPI.dll?ViewItem&ru=http://evil.test/",
     200,
     "product=Possible URL Spoofing (Cross Site)\r\nphishing=1",
     {},
     "cross-site ebay.com query",
     "address",
     "notice",
     "www.ebay.com"},
    {"url=http://www.ebay.com/signin?ru=http://www.ebay.de/",
     200,
     "product=Possible URL Spoofing (Cross Site)\r\nphishing=1",
     {},
     "cross-site ebay.com query",
     "address",
     "allow",
     "www.ebay.com"},
    // Nothing found, and the queries the design answers with 400 and 404.
    {"url=https://www.paypal.com/", 204, "0", {}, "", "none", "allow", "www.paypal.com"},
    {"url=www.evil-bank.example", 204, "0", {}, "", "none", "allow", "www.evil-bank.example"},
    {"url=HTTP://User@Example.ORG.:80/", 204, "0", {}, "", "none", "allow", "example.org"},
    {"file=x", 400, "0", {}, "", "none", "allow", ""},
    {"status", 404, "0", {}, "", "none", "allow", ""},
};

TEST(Verdict, TellsWhatMatchedWhereAndWhatToDo) {
  for (const Expected& c : kCases) {
    SCOPED_TRACE(c.query);
    const Verdict v = SampleEngine().Judge(c.query);
    const PlainAnswer plain = PlainAnswerOf(v);
    EXPECT_EQ(plain.status, c.status);
    EXPECT_EQ(plain.text, c.text);
    std::vector<std::string> entries;
    for (const ListHit& h : v.lists)
      entries.push_back(std::string(h.file) + ":" + std::to_string(h.line) + " " + h.entry);
    EXPECT_EQ(entries, c.entries);
    EXPECT_EQ(TrickText(v), c.trick);
    EXPECT_EQ(CoversName(v.covers), c.covers);
    EXPECT_EQ(ClientActionName(v.action), c.action);
    EXPECT_EQ(HostOf(v), c.host);
    // The design's route gives exactly the plain answer of the same value.
    std::string text;
    EXPECT_EQ(SampleEngine().TestAddress(c.query, text), c.status);
    EXPECT_EQ(text, c.text);
  }
}

struct CorpusLine {
  std::string shape;
  std::string link;
};

std::vector<CorpusLine> ReadCorpus(const std::string& name) {
  std::ifstream in(std::string(QL_SOURCE_DIR) + "/tests/data/" + name);
  EXPECT_TRUE(in) << name;
  std::vector<CorpusLine> lines;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t tab = line.find('\t');
    EXPECT_NE(tab, std::string::npos) << line;
    if (tab != std::string::npos) lines.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  return lines;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Counts per action, as the manual quotes them.
std::string Figures(const std::map<std::string, int>& counts) {
  std::ostringstream out;
  for (const char* action : {"allow", "notice", "block"}) {
    const auto it = counts.find(action);
    out << action << " " << (it == counts.end() ? 0 : it->second) << "  ";
  }
  return out.str();
}

// Everyday links never get the danger page: a brand carried as a value is allowed, a brand in
// the path of another host gets at most a notice.
TEST(VerdictCorpus, EverydayLinksAreAllowedOrNoticed) {
  std::map<std::string, int> counts;
  for (const CorpusLine& c : ReadCorpus("everyday_links.txt")) {
    SCOPED_TRACE(c.shape + " " + c.link);
    const Verdict v = SampleEngine().Judge("url=" + c.link);
    const std::string action(ClientActionName(v.action));
    ++counts[action];
    if (EndsWith(c.shape, "-query") || EndsWith(c.shape, "-fragment")) {
      EXPECT_EQ(action, "allow") << TrickText(v);
    } else {
      EXPECT_TRUE(EndsWith(c.shape, "-path")) << "a shape says where the brand sits";
      EXPECT_NE(action, "block") << TrickText(v);
    }
  }
  std::cout << "everyday links: " << Figures(counts) << "\n";
}

// Phishing-shaped addresses are stopped: list matches and tricks about the host by the danger
// page, with the host covered; brands in the path and brands' links that lead elsewhere at
// least by a notice.
TEST(VerdictCorpus, PhishingShapesAreBlockedOrNoticed) {
  std::map<std::string, int> counts;
  for (const CorpusLine& c : ReadCorpus("phishing_links.txt")) {
    SCOPED_TRACE(c.shape + " " + c.link);
    const Verdict v = SampleEngine().Judge("url=" + c.link);
    const std::string action(ClientActionName(v.action));
    ++counts[action];
    if (c.shape == "brand-in-path" || c.shape == "passes-for-another-site") {
      EXPECT_NE(action, "allow") << TrickText(v);
    } else {
      EXPECT_EQ(action, "block") << TrickText(v);
    }
    const bool aboutHost =
        c.shape == "brand-subdomain" || c.shape == "look-alike" || c.shape == "name-before-at";
    if (aboutHost) {
      EXPECT_EQ(CoversName(v.covers), "host");
    }
  }
  std::cout << "phishing-shaped addresses: " << Figures(counts) << "\n";
}

TEST(Verdict, JsonHoldsEveryFieldAndStaysValidForAnyBytes) {
  const std::string queries[] = {
      "url=http://paypal.com.evil.test/\"\\\r\n\t",
      std::string("url=http://x.test/\xff\xe9\xc3\xa9\xed\xa0\x80\xf0\x9f\x98\x80\x01", 30),
      std::string("url=http://x.test/\0end", 22),
      "domain=www.evil-bank.example",
      "url=nothing",
  };
  for (const std::string& q : queries) {
    SCOPED_TRACE(q);
    const Verdict v = SampleEngine().Judge(q);
    const std::string json = VerdictJson(v);
    const nlohmann::json j = nlohmann::json::parse(json);  // throws on invalid JSON or UTF-8
    const PlainAnswer plain = PlainAnswerOf(v);
    EXPECT_EQ(j.at("status").get<int>(), plain.status);
    for (const char* field : {"query", "text", "product", "covers", "host", "action"})
      EXPECT_TRUE(j.at(field).is_string()) << field;
    EXPECT_TRUE(j.at("lists").is_array());
    EXPECT_TRUE(j.at("exception").is_null());
    EXPECT_EQ(j.at("trick").is_null(), !v.trick.has_value());
    if (q.find('\xff') == std::string::npos) {
      EXPECT_EQ(j.at("query").get<std::string>(), q);
    }
  }
  // Well-formed UTF-8 is kept; every other byte stands for its Latin-1 letter.
  std::string out;
  AppendJsonString(out, "\xc3\xa9|\xe9|\xed\xa0\x80|\xc0\xaf|\xf0\x9f\x98\x80|\x7f");
  EXPECT_EQ(out,
            "\"\xc3\xa9|\\u00e9|\\u00ed\\u00a0\\u0080|\\u00c0\\u00af|\xf0\x9f\x98\x80|\\u007f\"");
}

}  // namespace
}  // namespace ql
