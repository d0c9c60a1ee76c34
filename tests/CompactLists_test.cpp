/*
 * Checks the compact form of the domain and URL lists, and which requests may fetch it. List texts
 * are loaded as the engine loads them and built into one compact object, whose filter, JSON of
 * names and binary body are then examined. The filter is held against a plain scan of the same
 * prepared entries: it may say yes too often, but never no to an address that the scan matches.
 * The last test needs no lists and judges requests by their Host and Origin values alone.
 */
#include "webtest/CompactLists.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support/AsciiText.h"
#include "webtest/ListFile.h"
#include "webtest/ListRoutes.h"
#include "webtest/ListSnapshot.h"

namespace ql {
namespace {

// What the URL query finds in the two lists, as plain scans of the prepared entries.
bool ReferenceMatches(const std::vector<std::string>& entries, std::string_view full) {
  const std::size_t s = full.find("://");
  if (s == std::string_view::npos) return false;
  std::string_view host = full.substr(s + 3);
  host = host.substr(0, host.find('/'));
  for (const std::string& e : entries) {
    const std::string_view value = std::string_view(e).substr(e.find('=') + 1);
    // A slash anywhere in the entry counts, even in the product name: Ads/Tracking=.ADS.EXAMPLE is
    // sought in the whole address, Fake Bank=.EVIL.EXAMPLE in the host only.
    const bool whole = e.find('/') != std::string::npos;
    if ((whole ? full : host).find(value) != std::string_view::npos) return true;
  }
  return false;
}

struct Lists {
  LoadedList domains, urls;
  std::vector<std::string> entries;  // both, prepared as the engine loads them
};

// Returns void because ASSERT_TRUE needs it; a failed load ends only this function, and the
// calling test runs on. Domain lines hold the matched text first, so they are swapped (true); URL
// lines hold the name first.
void LoadBoth(Lists& l, const std::string& domainsText, const std::string& urlsText) {
  ASSERT_TRUE(l.domains.Load(ListShape::kContained, domainsText, true).status.ok());
  ASSERT_TRUE(l.urls.Load(ListShape::kContained, urlsText, false).status.ok());
  l.entries = PrepareListEntries(SplitListText(domainsText), true);
  const auto more = PrepareListEntries(SplitListText(urlsText), false);
  l.entries.insert(l.entries.end(), more.begin(), more.end());
}

TEST(CompactLists, KeysAndHostNames) {
  struct Case {
    std::string_view value;
    std::optional<std::string_view> key;
  };
  // A key ends just before a later separator of its value, so an address that contains the value
  // has the whole key followed by that separator.
  const Case keys[] = {
      {".EVIL.EXAMPLE", ".EVIL"},
      {"/WWW.EVIL.EXAMPLE", "/WWW.EVIL"},
      {".EVIL.EXAMPLE/PATH/X", ".EVIL.EXAMPLE"},
      {"/A/", "/A"},
      {".COM", std::nullopt},  // no separator after the first character: stands whole
      {"/", std::nullopt},
      {"./", "."},
  };
  for (const Case& c : keys) EXPECT_EQ(FilterKeyOf(c.value), c.key) << c.value;
  EXPECT_EQ(FilterKeyHash(""), 2166136261u);
  // Pinning a known value keeps the hash the same for other programs that compute it over the same
  // bytes.
  EXPECT_EQ(FilterKeyHash("a"), 0xe40c292cu);  // the published FNV-1a value

  const std::pair<std::string_view, bool> names[] = {
      {"EVIL.EXAMPLE", true},   {"LOCALHOST", true},      {"A-B.C1", true},
      {"EVIL..EXAMPLE", false}, {"EVIL.EXAMPLE.", false}, {"-EVIL.EXAMPLE", false},
      {"EVIL-.EXAMPLE", false}, {"EVIL.EXAMPLE:81", false}, {"EVIL_X.EXAMPLE", false},
      {"", false},              {"A/B", false},
  };
  for (const auto& [text, plain] : names) EXPECT_EQ(IsPlainHostName(text), plain) << text;
}

// Every address that an entry matches passes the filter, over generated lists and addresses
// made of the lists' own pieces (so that most of them come close to an entry); addresses of
// other names never do.
TEST(CompactLists, FilterMissesNoMatch) {
  // The fixed seed repeats a run on one standard library; the distributions may draw differently
  // on another, so the match count below has only a loose bound.
  std::mt19937 rng(20240611);
  const std::vector<std::string> labels = {"evil", "ev", "il", "www", "cdn", "com", "co",
                                           "example", "ex", "a", "b1", "track-er", "x",
                                           "q1", "q2", "q3", "q4", "q5", "q6", "q7", "q8"};
  const auto pick = [&](const std::vector<std::string>& from) {
    // Both bounds are inclusive, hence size() - 1; an empty vector would wrap around to a huge
    // bound.
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
  };
  // Gives 1 to most + 1 labels, so name(2) is one to three of them joined by dots.
  const auto name = [&](int most) {
    std::string n = pick(labels);
    const int more = std::uniform_int_distribution<int>(0, most)(rng);
    for (int i = 0; i < more; ++i) n += "." + pick(labels);
    return n;
  };
  std::string domainsText, urlsText;
  std::vector<std::string> pieces;
  for (int i = 0; i < 150; ++i) {
    std::string v = pick(labels) + "." + name(2);
    const int shape = std::uniform_int_distribution<int>(0, 9)(rng);
    if (shape == 0) v = "." + v;            // taken as it stands
    // Only single0 to single3 occur, so these lines repeat in the list under different products.
    if (shape == 1) v = "single" + std::to_string(i % 4);  // one label: stands whole
    if (shape == 2) v = "/" + v + "/ads";   // compared with the whole address
    // A product name with "/" in it: the "." form is compared with the whole address too.
    domainsText += v + "=" + (shape == 3 ? "Ads/Tracking" : "Product " + std::to_string(i)) +
                   "\n";
    pieces.push_back(v);
  }
  for (int i = 0; i < 100; ++i) {
    std::string v = pick(labels) + "." + name(1) + "/" + pick(labels) + (i % 3 ? "/" + pick(labels) : "");
    if (i % 7 == 0) v = "http://" + v;
    if (i % 11 == 0) v = "/" + pick(labels) + "z";
    urlsText += "Bad " + std::to_string(i) + "=" + v + "\n";
    pieces.push_back(v);
  }
  Lists lists;
  LoadBoth(lists, domainsText, urlsText);
  const auto compact = BuildCompactLists(lists.domains, lists.urls, "v");

  int matched = 0, passedClean = 0, clean = 0;
  const std::vector<std::string> glue = {"", ".", "/", "x", "-", ".a", "/b/", "@", ":8080"};
  for (int i = 0; i < 20000; ++i) {
    std::string address = i % 5 ? "http://" : "https://";
    const int parts = std::uniform_int_distribution<int>(1, 4)(rng);
    for (int p = 0; p < parts; ++p) {
      address += pick(glue);
      // The condition groups as (p == 0 || i % 4): a listed piece is used only from the second
      // part on and when i is a multiple of 4. With i = 8, part 1 is a piece; with i = 9 it is a
      // made-up name.
      address += p == 0 || i % 4 ? name(2) : pick(pieces);
    }
    if (i % 7 == 0) address += "/" + pick(pieces) + "?q=" + pick(labels);
    // Entry values are upper-cased when prepared, so the address must be too before either side
    // looks at it.
    const std::string full = AsciiUpper(address);
    const bool match = ReferenceMatches(lists.entries, full);
    const bool maybe = FilterMayMatch(compact->filter, full);
    if (match) {
      ++matched;
      ASSERT_TRUE(maybe) << address;
    } else {
      ++clean;
      // A yes without a match is allowed, so it is only counted and printed.
      passedClean += maybe;
    }
  }
  // Without enough matches the assertion in the loop would hardly be tried.
  EXPECT_GT(matched, 1000);  // the generator reaches the entries
  std::printf("%d matching, %d of %d others asked about\n", matched, passedClean, clean);

  // A filter that says yes to everything would pass the loop above; these addresses catch that.
  for (int i = 0; i < 2000; ++i) {
    const std::string address = "http://host" + std::to_string(i) + ".other/p" +
                                std::to_string(i % 17) + "/q.html?r=" + std::to_string(i);
    EXPECT_FALSE(FilterMayMatch(compact->filter, AsciiUpper(address))) << address;
  }
}

TEST(CompactLists, NamesForABrowsersOwnRules) {
  Lists lists;
  LoadBoth(lists,
           "evil.example=Fake Bank\n"
           "sub.tracker.example=Tracker\n"
           ".dotted.example=Dotted\n"       // "." alone: the hosts below it, not itself
           "ads.example=Ads/Tracking\n"     // "/" in the name: the whole address
           "under_score.example=Odd\n"
           "star*.example=Star\n",
           "Bad=http://bad.example/phish\nBad=/just/a/path\n");
  const auto compact = BuildCompactLists(lists.domains, lists.urls, "1-2");
  // Entries compared with the host alone appear once, as plain host names; the others keep their
  // dot or slash form as text to find in the address. Both forms of star*.example appear in
  // neither array and make up left = 2.
  EXPECT_EQ(compact->namesBody,
            "{\"version\":\"1-2\",\"hosts\":[\"evil.example\",\"sub.tracker.example\"],"
            "\"addresses\":[\".dotted.example\",\".ads.example\",\"/ads.example\","
            "\".under_score.example\",\"/under_score.example\",\".bad.example/phish\","
            "\"/bad.example/phish\",\"/just/a/path\"],\"left\":2,\"excepted\":[]}");
  EXPECT_EQ(compact->hosts, 2u);
  // The administrator's excepted hosts go with the names, for a browser's own allow rule; what
  // is no host name is left to the service's answers.
  const auto withExceptions = BuildCompactLists(lists.domains, lists.urls, "1-3",
                                                {"INTRANET.EVIL.EXAMPLE", "UNDER_SCORE.EXAMPLE"});
  EXPECT_NE(withExceptions->namesBody.find(",\"excepted\":[\"intranet.evil.example\"]}"),
            std::string::npos)
      << withExceptions->namesBody;
  EXPECT_EQ(withExceptions->excepted, 1u);
  // Eleven values come from the domain lines (.dotted.example gives one, the other five two each)
  // and three from the URL lines. They divide into 4 behind the two hosts, 8 addresses and 2 left.
  EXPECT_EQ(compact->values, 14u);
  const std::string& b = compact->filterBody;
  ASSERT_GE(b.size(), 8u);
  EXPECT_EQ(b.substr(0, 4), "QLF1");
  // Only the first byte of the length is read, so this holds for headers under 256 bytes. The cast
  // matters where char is signed: a length of 200 would otherwise turn negative and then huge.
  const std::size_t headerBytes = static_cast<unsigned char>(b[4]);
  // Keeps the 4-byte numbers after the header at offsets divisible by 4.
  EXPECT_EQ(headerBytes % 4, 0u);
  EXPECT_EQ(b.substr(8, headerBytes).find("{\"version\":\"1-2\",\"hash\":\"fnv1a-32\""), 0u);
  const auto& f = compact->filter;
  // Each array element takes 4 bytes, and five more 4-byte words are there whatever the arrays
  // hold: with all of them empty the body would be 28 bytes plus the header.
  EXPECT_EQ(b.size(), 8 + headerBytes + 4 * (5 + f.host.size() + f.full.size() +
                                             f.hostLiteral.size() + f.fullLiteral.size() +
                                             f.literalLengths.size()));
}

TEST(ListRoutes, OnlyTheServiceByItsOwnAddressAndNoWebPage) {
  struct Case {
    std::vector<std::string> hosts, origins;
    bool served;
  };
  // Exactly one Host is accepted, with a loopback name in any case and the full port; 2132 and
  // 213222 would slip past a prefix comparison. Origin may be absent, but one web origin refuses
  // the request even beside an extension's.
  const Case cases[] = {
      {{"127.0.0.1:21322"}, {}, true},
      {{"localhost:21322"}, {}, true},
      {{"LocalHost:21322"}, {}, true},
      {{"[::1]:21322"}, {}, true},
      {{"127.0.0.1:21322"}, {"moz-extension://0c1f-aa"}, true},
      {{"127.0.0.1:21322"}, {"chrome-extension://abcdef"}, true},
      {{"127.0.0.1:21322"}, {"http://evil.example"}, false},
      {{"127.0.0.1:21322"}, {"null"}, false},
      {{"127.0.0.1:21322"}, {"chrome-extension://a", "http://evil.example"}, false},
      {{"rebound.evil.example:21322"}, {}, false},  // a name rebound to this machine
      {{"127.0.0.1"}, {}, false},
      {{"127.0.0.1:2132"}, {}, false},
      {{"127.0.0.1:213222"}, {}, false},
      {{"127.0.0.2:21322"}, {}, false},
      {{}, {}, false},  // no Host at all (an HTTP/0.9 request has none)
      {{"127.0.0.1:21322", "evil.example"}, {}, false},
  };
  for (const Case& c : cases) {
    HttpRequest r;
    r.hosts = c.hosts;
    r.origins = c.origins;
    EXPECT_EQ(AddressedToService(r, "21322"), c.served)
        << (c.hosts.empty() ? "" : c.hosts[0]) << " " << (c.origins.empty() ? "" : c.origins[0]);
  }
}

}  // namespace
}  // namespace ql
