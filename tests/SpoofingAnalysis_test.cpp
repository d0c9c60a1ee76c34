#include "phishing/qxPhishing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/AsciiText.h"
#include "tests/reference/PercentDecodeReference.h"
#include "tests/reference/SpoofingReference.h"

namespace ql {
namespace {

struct TextCase {
  std::string Input;
  std::string Expected;
};

// ---------------------------------------------------------------------------------------------
// Percent decoding

TEST(PercentDecode, Examples) {
  const TextCase cases[] = {
      {"%41%42", "AB"},
      {"%4a", "J"},
      {"%4A", "J"},
      {"%09", "%09"},  // below 10: never decoded
      {"%0a", "\n"},
      {"%aB", "%aB"},  // mixed case: no pass has that pattern
      {"%Ab", "%Ab"},
      {"%ab", "\xAB"},
      {"%AB", "\xAB"},
      {"%2541", "A"},    // the "%" from %25 starts an escape decoded later
      {"%2520", "%20"},  // ...but not one whose pass has already run
      {"%252541", "A"},  // %25 twice: upper-case pass, then the lower-case pass of 25
      {"%2525", "%"},
      {"%25252541", "%2541"},  // a third %25 finds no pass left
      {"%%41", "%A"},
      {"%4", "%4"},
      {"%", "%"},
      {"a%2", "a%2"},
      {"%2F", "/"},
      {"%0D%0A%0d%0a", "\r\n\r\n"},
      {"%4%31", "A"},      // "%41" forms at pass 0x31, before the pass of 0x41
      {"%%34%31", "A"},    // ...in two steps, 0x31 then 0x34
      {"%%32%30", "%20"},  // "%20" forms at pass 0x32, after the pass of 0x20
      {"%%33", "%3"},
      {"%%333", "3"},       // the new "%33" is decoded by the lower-case pass of
                            // 0x33
      {"%25%44F", "\xDF"},  // the "D" of %44 and the literal "F" form an upper-case escape
      {"%25%44f", "%Df"},   // ...or a mixed-case one
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(PercentDecode(c.Input), c.Expected) << c.Input;
    EXPECT_EQ(reference::PercentDecodeLiteral(c.Input), c.Expected) << c.Input;
  }
}

// The shipped decoder is checked against the pass-by-pass definition on inputs made to chain:
// escapes that produce "%" and hex digits, in every case mix, at the end of the text, nested.
TEST(PercentDecode, MatchesPassByPassDefinition) {
  const std::vector<std::string> adversarial = {
      std::string(200, '%'),
      [] {
        std::string s;
        for (int i = 0; i < 60; ++i) s += "%25";
        return s + "41";
      }(),
      [] {
        std::string s;
        for (int i = 0; i < 40; ++i) s += "%2525";
        return s + "%4%31%41%61";
      }(),
      "%25%32%35%34%31",
      "%253%34%31%2",
      "%%%%%%414141",
      "%2%35%25%%3535",
      "%46%66%4%36%66%25%46%66%25%66%46",
      "%0%39%0%61%0%41%09%10",
      "%25%25%25%25%32%35%25%34%31",
  };
  for (const std::string& s : adversarial)
    EXPECT_EQ(PercentDecode(s), reference::PercentDecodeLiteral(s)) << s;

  std::mt19937 random(20240611);
  const std::vector<std::string> tokens = {
      "%",   "%25", "%2",  "%3",  "%4",  "%6",  "%0", "2", "5",   "3",    "4",   "1",   "0",
      "9",   "a",   "A",   "f",   "F",   "b",   "D",  "d", "%41", "%61",  "%33", "%46", "%66",
      "%44", "%64", "%32", "%35", "%30", "%39", "x",  "/", "\n",  "\xDF", "%ff", "%FF", "%fF"};
  std::uniform_int_distribution<std::size_t> pick(0, tokens.size() - 1);
  std::uniform_int_distribution<int> length(1, 24);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 4000; ++round) {
    std::string s;
    const int n = length(random);
    for (int i = 0; i < n; ++i) {
      // Now and then a random byte, to leave the token alphabet.
      if (random() % 16 == 0)
        s.push_back(static_cast<char>(byte(random)));
      else
        s += tokens[pick(random)];
    }
    ASSERT_EQ(PercentDecode(s), reference::PercentDecodeLiteral(s)) << s;
  }
}

// ---------------------------------------------------------------------------------------------
// Text utilities

TEST(TextUtilities, ByteToHexAndTests) {
  EXPECT_EQ(ByteToHex(0), "00");
  EXPECT_EQ(ByteToHex(0x2F), "2F");
  EXPECT_EQ(ByteToHex(0xAB), "AB");
  EXPECT_EQ(ByteToHex(255), "FF");

  EXPECT_TRUE(IsDottedNumber(""));
  EXPECT_TRUE(IsDottedNumber("192.168.0.1"));
  EXPECT_TRUE(IsDottedNumber(".."));
  EXPECT_FALSE(IsDottedNumber("1.2.3.4:80"));
  EXPECT_FALSE(IsDottedNumber("1.2.3.x"));

  EXPECT_FALSE(IsHostName(""));
  EXPECT_FALSE(IsHostName("localhost"));  // needs a dot
  EXPECT_TRUE(IsHostName("Pay-Pal_1.com"));
  EXPECT_TRUE(IsHostName("."));
  EXPECT_FALSE(IsHostName("pay pal.com"));
  EXPECT_FALSE(IsHostName("p\xE4ypal.com"));

  EXPECT_EQ(NormalizeHost("WWW.Stra\xDF"
                          "e.DE"),
            "www.strasse.de");
  EXPECT_EQ(NormalizeHost("\xC4\xDF"), "\xC4ss");  // only ASCII letters change case
}

TEST(TextUtilities, GetBaseDomain) {
  const TextCase cases[] = {
      {"p.q.r", "q.r"},
      {"p.q.r.co.zz", "r.co.zz"},
      {"r.co.zz", "r.co.zz"},  // three labels are all there is
      {"q.r", "q.r"},
      {"host", "host"},
      {".qq.r", ".qq.r"},  // the second dot from the end is the first character
      {"a.b.c", "b.c"},    // length 5: ".co." looked for in the first four characters
      {".co.x", ".co.x"},  // ...found there, three labels wanted, too few dots
      {"www.ebay.co.uk", "ebay.co.uk"},
      {"www.ebay.co.uk.", "uk."},  // ".co." must end two characters before the end
      {"a.b.cox.zz", "cox.zz"},
      {"", ""},
  };
  for (const TextCase& c : cases) EXPECT_EQ(GetBaseDomain(c.Input), c.Expected) << c.Input;
}

TEST(TextUtilities, DecodeNumericEntities) {
  const TextCase cases[] = {
      {"p&#1072;y", "pay"},
      {"&#1072;&#119311;&#1072;", "a\\a"},  // two different table entities, one repeated
      {"&#97;", "?"},                       // ASCII codes are not in the table
      {"&#x430;", "?"},
      {"&#01072;", "?"},
      {"a&#1072", "a&#1072"},  // no ";" after "&#"
      {"&#;", "&#;"},          // the ";" must stand at least three past "&#"...
      {"&#;;", "?"},           // ...so the code can begin with ";"
      {"&#&#1072;", "?"},      // N is "&#1072"
      {"&#5;&#6;x&#5;", "??x?"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(DecodeNumericEntities(c.Input), c.Expected) << c.Input;
}

TEST(TextUtilities, DecodeIDNLabel) {
  const TextCase cases[] = {
      {"p.xn--bcher-kva.zz",
       "p.b\xFC"
       "cher.zz"},
      {"xn--abc.zz", "abc.zz"},  // no "-": left as it is, "xn--" dropped
      {"xn--abc-.zz", "abc.zz"},
      {"xn--ab-c_d.zz", ".zz"},             // invalid: the label becomes empty
      {"xn--pypal-4ve.com", "paypal.com"},  // Cyrillic a maps to "a"
      {"xn---80a.xn---80a", "a.xn---80a"},  // only the first label is decoded
      {"no.label", "no.label"},
      {"xn---8j1h", "?"},  // U+D206: neither Latin-1 nor a look-alike
  };
  for (const TextCase& c : cases) EXPECT_EQ(DecodeIDNLabel(c.Input), c.Expected) << c.Input;
}

TEST(TextUtilities, LookAlikeMapping) {
  EXPECT_EQ(MapLookAlikeChar(u'A'), 'A');
  EXPECT_EQ(MapLookAlikeChar(u'\u00FC'), '\xFC');
  EXPECT_EQ(MapLookAlikeChar(u'\u0430'), 'a');
  EXPECT_EQ(MapLookAlikeChar(u'\u0431'), '?');
  EXPECT_EQ(MapLookAlikeChar(u'\uD206'), '?');  // only the low 16 bits of U+1D206
  EXPECT_EQ(WideToLookAlike(u"p\u0430yp\u0430l\u00DF\u4E2D"), "paypal\xDF?");
}

// ---------------------------------------------------------------------------------------------
// Analysis

struct SpoofCase {
  std::string Url;
  TSpoofingKind Kind;
};

TSpoofingKind Verdict(const PhishingTables& tables, std::string_view url) {
  TSpoofingKind kind = TSpoofingKind::skIDN;  // must be overwritten
  const bool suspect = CheckURLSpoofing(tables, url, kind);
  EXPECT_EQ(suspect, kind != TSpoofingKind::skNone) << url;
  return kind;
}

// The traced analysis gives the same verdict, and its trace ends with the one step that fired
// (the step that reports that kind), or with the step where the analysis stopped.
void ExpectTraceAgrees(const PhishingTables& tables, std::string_view url, TSpoofingKind want) {
  static const std::map<std::string_view, TSpoofingKind> kStepKinds = {
      {"cross-site", TSpoofingKind::skCrossSite},
      {"cross-site-www", TSpoofingKind::skCrossSite},
      {"login", TSpoofingKind::skLogin},
      {"idn", TSpoofingKind::skUnicode},
      {"entities", TSpoofingKind::skUnicode},
      {"subdomain", TSpoofingKind::skSubdomain},
      {"domain-in-path", TSpoofingKind::skDomainInPath},
      {"script-signature", TSpoofingKind::skJavascript},
      {"script-name", TSpoofingKind::skScriptName}};
  SpoofingTrace trace{{"stale", "", true}};  // cleared first
  TSpoofingKind kind = TSpoofingKind::skIDN;
  EXPECT_EQ(CheckURLSpoofing(tables, url, kind, trace), want != TSpoofingKind::skNone) << url;
  EXPECT_EQ(kind, want) << url;
  ASSERT_FALSE(trace.empty()) << url;
  EXPECT_EQ(trace.front().name, "scheme") << url;
  for (std::size_t i = 0; i + 1 < trace.size(); ++i) EXPECT_FALSE(trace[i].fired) << url;
  if (want == TSpoofingKind::skNone) {
    EXPECT_FALSE(trace.back().fired) << url;
    EXPECT_TRUE(trace.size() == 1 || trace.back().name == "script-name") << url;
  } else {
    EXPECT_TRUE(trace.back().fired) << url;
    EXPECT_EQ(kStepKinds.at(trace.back().name), want) << url;
  }
}

void ExpectVerdicts(const PhishingTables& tables, const std::vector<SpoofCase>& cases) {
  for (const SpoofCase& c : cases) {
    EXPECT_EQ(Verdict(tables, c.Url), c.Kind) << c.Url;
    ExpectTraceAgrees(tables, c.Url, c.Kind);
    TSpoofingKind literal;
    reference::CheckURLSpoofingLiteral(tables, c.Url, literal);
    EXPECT_EQ(literal, c.Kind) << "step by step: " << c.Url;
    // Without escapes, every spelling of an address gets one verdict (the engine passes
    // addresses upper-cased). With them it need not: see the chained escapes below.
    if (c.Url.find('%') == std::string_view::npos) {
      EXPECT_EQ(Verdict(tables, AsciiUpper(c.Url)), c.Kind) << AsciiUpper(c.Url);
      EXPECT_EQ(Verdict(tables, AsciiLower(c.Url)), c.Kind) << AsciiLower(c.Url);
    }
  }
}

using enum TSpoofingKind;

TEST(CheckURLSpoofing, EachKind) {
  ExpectVerdicts(
      DefaultPhishingTables(),
      {
          // Scheme.
          {"ftp://paypal.com.example.org/", skNone},
          {"paypal.com.example.org/", skNone},
          {"HTTPS://paypal.com.example.org/", skSubdomain},
          {"http://www.example.org/index.html", skNone},
          // Cross site.
          {"http://paypal.com/go?to=http://example.org", skCrossSite},
          {"http://paypal.com/go?to=http:/example.org", skCrossSite},
          {"http://paypal.com/go?to=//www.example.org/x", skCrossSite},
          {"http://signin.ebay.co.uk/r?u=http://example.org/", skCrossSite},
          {"http://www.paypal.com/r?u=http://paypal.com/", skNone},        // same base domain
          {"http://example.org/go?to=http://paypal.com", skDomainInPath},  // reverse
                                                                           // Login.
          {"http://paypal.com.secure@192.168.0.1/login", skLogin},
          {"http://paypal@192.168.0.1/login", skNone},      // user without a dot
          {"http://paypal.co.uk@192.168.0.1:80/", skNone},  // a port is not a dotted number
          {"http://pay.pal@/x", skLogin},                   // an empty server counts as one
          {"http://pay.pal@192.168.0.1", skNone},           // no "/" after the server
          {"http://st%DFe.de@10.0.0.1/", skLogin},  // sharp s becomes "ss": a host name again
                                                    // International labels and numeric entities.
          {"http://xn--pypal-4ve.com/", skUnicode},
          {"http://www.xn--pypal-4ve.com/signin", skUnicode},
          {"http://p&#1072;ypal.com/", skUnicode},
          {"http://p%26%231072;ypal.com/", skUnicode},
          {"http://paypal.com/xn--abc", skUnicode},  // marker anywhere, host is a brand domain
          {"http://paypal.com/a&#b;", skUnicode},
          {"http://paypal.com/a&#b", skNone},    // "&#" needs a ";" after it
          {"http://paypal.com/a;&#b;", skNone},  // ...and before the first ";"
          {"http://xn--pypal-4ve.org/", skNone},
          // Subdomain.
          {"http://paypal.com.example.org/", skSubdomain},
          {"http://login.paypal.com/", skNone},
          {"http://paypal.com:8080/", skSubdomain},
          {"http://ebay.de.example.org", skSubdomain},
          // Domain in path.
          {"http://example.org/paypal.com/login", skDomainInPath},
          {"http://paypal.com/paypal.com/login", skNone},
          {"http://example.org%2Fpaypal.com", skDomainInPath},  // %2F ends the host
                                                                // Script signatures.
          {"http://example.org/?a=%20onmouseover=alert(1)", skJavascript},
          {"http://example.org/?a=onmouseover=alert(1)", skNone},
          {"http://example.org/x?String.fromCharCode(88)", skJavascript},
          {"http://example.org/x?this.onload=f", skJavascript},
          // Script names.
          {"http://example.org/cgi-bin/webscr?cmd=_login", skScriptName},
          {"http://www.paypal.com/cgi-bin/webscr?cmd=_login", skNone},
          {"http://ebay.example.org/ws/eBayISAPI.dll?SignIn", skScriptName},
          {"http://signin.ebay.de/ws/eBayISAPI.dll?SignIn", skNone},
          {"http://example.org/ebay/Dll/SignIn", skScriptName},
          {"http://example.org/xpaypalcomx", skScriptName},
          {"http://wamu.example.org/wamu/login", skScriptName},
          {"http://online.wamu.com/wamu/login", skNone},
          {"http://example.org/loginpersonalwamucoml.asp", skScriptName},
          {"http://example.org", skNone},  // no path: no script name
      });
}

TEST(CheckURLSpoofing, FirstFiringStepDecides) {
  ExpectVerdicts(DefaultPhishingTables(),
                 {
                     // Cross site before domain in path.
                     {"http://www.paypal.com/r?u=http://paypal.com.example.org/", skCrossSite},
                     // Login before script name.
                     {"http://paypal.com.x@10.0.0.1/cgi-bin/webscr", skLogin},
                     // International label before subdomain.
                     {"http://paypal.com.xn--pypal-4ve.com/", skUnicode},
                     // Subdomain before domain in path.
                     {"http://paypal.com.example.org/paypal.com", skSubdomain},
                     // Domain in path before script signature.
                     {"http://example.org/paypal.com?%20onmouseover=1", skDomainInPath},
                     // Script signature before script name.
                     {"http://example.org/cgi-bin/webscr?String.fromCharCode", skJavascript},
                 });
}

// Every step that fires is reported, with the row in play and where it sits in the address as
// given: an escaped "?" or "#" starts nothing, "\\" ends the host as "/" does.
TEST(CheckURLSpoofing, FindingsTellTheRowAndWhereItSits) {
  struct Case {
    std::string url;
    std::vector<std::string> findings;  // "kind brand place", in step order
  } cases[] = {
      {"http://www.example.org/", {}},
      {"http://paypal.com.example.org/", {"5 paypal.com host"}},
      {"http://www.paypal.com@example.org/", {"5 paypal.com user"}},
      {"http://paypal.com.x@10.0.0.1/", {"2 paypal.com user", "5 paypal.com user"}},
      {"http://example.org\\paypal.com.x/", {"5 paypal.com path"}},
      {"http://example.org?q=paypal.com.x", {"5 paypal.com query"}},
      {"http://example.org/?q=paypal.com", {"8 paypal.com query", "7 paypal.com query"}},
      {"http://example.org/%3Fq=paypal.com", {"8 paypal.com path", "7 paypal.com path"}},
      {"http://example.org/%2523#paypal.com", {"8 paypal.com fragment", "7 paypal.com fragment"}},
      // Of the rows that fire, the first before the query is told.
      {"http://example.org/ebay.de?ebay.com", {"8 ebay.de path"}},
      {"http://example.org/x?ebay.com/ebay.de#paypal.com",
       {"8 ebay.com query", "7 paypal.com fragment"}},
      {"http://example.org/paypal.com?ebay.de", {"8 paypal.com path", "7 paypal.com path"}},
      // An embedded scheme with one slash: the "/" put in moves nothing of what follows.
      {"http://paypal.com/a?u=http:/example.org/#ebay.de",
       {"1 paypal.com query", "8 ebay.de fragment"}},
      {"http://xn--pypal-4ve.com/", {"4 paypal.com host"}},
      {"http://www.paypal.com/?q=xn--", {"4 paypal.com query"}},
      {"http://example.org/x?%20onmouseover=1", {"6  onmouseover= query"}},
      {"http://example.org/cgi-bin/webscr", {"7 /cgi-bin/webscr path"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    TSpoofingKind kind;
    SpoofingFindings findings;
    CheckURLSpoofing(DefaultPhishingTables(), c.url, kind, findings);
    std::vector<std::string> told;
    for (const SpoofingFinding& f : findings)
      told.push_back(std::to_string(static_cast<int>(f.kind)) + " " + f.brand + " " +
                     std::string(TrickPlaceName(f.place)));
    EXPECT_EQ(told, c.findings);
  }
  TSpoofingKind kind;
  SpoofingFindings findings;
  CheckURLSpoofing(DefaultPhishingTables(), "http://www.ebay.com/r?u=http://evil.example/x", kind,
                   findings);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].carried, "evil.example");
  EXPECT_FALSE(findings[0].carriedIsBrand);
  CheckURLSpoofing(DefaultPhishingTables(), "http://www.ebay.com/r?u=http://www.ebay.de/", kind,
                   findings);
  ASSERT_FALSE(findings.empty());
  EXPECT_TRUE(findings[0].carriedIsBrand);
}

// An escape can decode differently in upper and lower case when its letters come from two
// sources (a "%" and "D" decoded earlier, an "F" or "f" typed): the verdict follows the spelling
// given. Upper-cased, as the engine passes it, "%44F" completes the escape of "\xDF" ("ss").
TEST(CheckURLSpoofing, ChainedEscapesFollowTheSpellingGiven) {
  ExpectVerdicts(DefaultPhishingTables(), {{"http://%25%44fx.y@1.2.3.4/", skNone},
                                           {"HTTP://%25%44FX.Y@1.2.3.4/", skLogin},
                                           {"http://%25%44FX.Y@1.2.3.4/", skLogin}});
}

TEST(CheckURLSpoofing, StoredNameCaseMattersOnlyToTheScans) {
  // Names are looked up without regard to case, but the subdomain and path scans compare the
  // stored names with lower-cased text.
  const PhishingTables tables = MakePhishingTables({"PayPal.com=PayPal"}, {"//none"});
  ExpectVerdicts(tables, {
                             {"http://p&#1072;ypal.com/", skUnicode},
                             {"http://paypal.com.example.org/", skNone},
                             {"http://example.org/paypal.com/", skNone},
                         });
}

TEST(CheckURLSpoofing, PatternThatFailsCountsAsMatch) {
  // "(" does not compile; "(a+)+$" runs into the backtracking limit on this host.
  const PhishingTables tables = MakePhishingTables(
      {"example.com"}, {"bad=(", "slow=(a+)+$", "plain=^good\\.org$", "nokey", "=x"});
  ExpectVerdicts(
      tables,
      {
          {"http://evil.org/bad", skNone},
          {"http://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab/slow",
           skNone},
          {"http://evil.org/plain", skScriptName},
          {"http://good.org/plain", skNone},
          {"http://evil.org/nokey", skNone},
      });
}

// The analysis against its step-by-step form, on addresses assembled from the pieces the steps
// look for, with the built-in tables and with tables holding awkward rows (upper-case and
// one-character names, an empty name, rows without "=", a key that is a single "/").
TEST(CheckURLSpoofing, MatchesStepByStepForm) {
  const PhishingTables odd = MakePhishingTables(
      {"PayPal.com", "a.b", "=x", "ebay.de=eBay", "/", "b"},
      {"/=^a", "Key=^[a-z.]+$", "nokey", "=^$", "/cgi-bin/webscr=^www\\.paypal\\.com$", "x=("});
  const PhishingTables* tables[] = {&DefaultPhishingTables(), &odd};
  const std::vector<std::string> pieces = {"paypal.com",
                                           "ebay.de",
                                           "ebay.co.uk",
                                           "a.b",
                                           "www.",
                                           ".",
                                           "/",
                                           "//",
                                           "@",
                                           "1.2.3.4",
                                           "http://",
                                           "http:/",
                                           "HTTP:/",
                                           "=//www.",
                                           "xn--",
                                           "pypal-4ve",
                                           "-",
                                           "&#",
                                           "1072",
                                           ";",
                                           "%",
                                           "25",
                                           "2F",
                                           "2f",
                                           "41",
                                           "%40",
                                           "\xDF",
                                           "\xC4",
                                           "ss",
                                           "key",
                                           "Key",
                                           "ebayisapi",
                                           "/cgi-bin/webscr",
                                           " onmouseover=",
                                           "string.fromcharcode",
                                           ":8080",
                                           "x",
                                           "co."};
  std::mt19937 random(4711);
  for (int round = 0; round < 6000; ++round) {
    std::string url = random() % 8 ? "http://" : "HTTPS://";
    const int n = 1 + static_cast<int>(random() % 10);
    for (int i = 0; i < n; ++i) url += pieces[random() % pieces.size()];
    for (const PhishingTables* t : tables) {
      TSpoofingKind fast, literal;
      const bool suspect = CheckURLSpoofing(*t, url, fast);
      ASSERT_EQ(suspect, reference::CheckURLSpoofingLiteral(*t, url, literal)) << url;
      ASSERT_EQ(fast, literal) << url;
      // Asking for the findings changes no verdict; the first finding is the verdict's.
      TSpoofingKind reported;
      SpoofingFindings findings;
      ASSERT_EQ(CheckURLSpoofing(*t, url, reported, findings), suspect) << url;
      ASSERT_EQ(reported, fast) << url;
      ASSERT_EQ(findings.empty(), !suspect) << url;
      if (suspect) {
        ASSERT_EQ(findings.front().kind, fast) << url;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Regular expressions

struct MatchCase {
  std::string Input;
  bool Expected;
};

TEST(RegExpr, BrandPatterns) {
  const std::string patternA =
      "^([a-zA-Z\\d\\.]+\\.|)ebay((\\.[a-zA-Z]{2}\\.[a-zA-Z]{2})|(\\.[a-zA-Z]{2,4}))$";
  const MatchCase a[] = {
      {"ebay.de", true},           {"ebay.com", true},       {"ebay.info", true},
      {"www.ebay.com", true},      {"a1.b2.ebay.com", true}, {"ebay.co.uk", true},
      {"ebay.abcde", false},       {"ebay.com:8080", false}, {"ebay.example.com", false},
      {"sign-in.ebay.com", false}, {"EBAY.COM", false},      {"myebay.com", false},
      {"ebay.com\n", false},       {"ebay.c", false},
  };
  for (const MatchCase& c : a)
    EXPECT_EQ(MatchRegExpr(c.Input, patternA, false), c.Expected) << c.Input;

  const std::string patternB = "^([a-zA-Z\\d\\.]+\\.|)wamu\\.com$";
  const MatchCase b[] = {
      {"wamu.com", true},      {"online.wamu.com", true},
      {"evilwamu.com", false}, {"wamu.com.example.org", false},
      {"wamuxcom", false},
  };
  for (const MatchCase& c : b)
    EXPECT_EQ(MatchRegExpr(c.Input, patternB, false), c.Expected) << c.Input;
}

TEST(RegExpr, Dialect) {
  EXPECT_FALSE(MatchRegExpr("abc\n", "abc$", false));  // "$" at the very end only
  EXPECT_TRUE(MatchRegExpr("abc", "abc$", false));
  EXPECT_TRUE(MatchRegExpr("a\nb", "^a.b$", false));  // "." takes a line feed
  EXPECT_TRUE(MatchRegExpr("xABCx", "abc", true));
  EXPECT_FALSE(MatchRegExpr("xABCx", "abc", false));
  EXPECT_FALSE(MatchRegExpr("\xC9", "\xE9", true));    // no case folding beyond ASCII
  EXPECT_FALSE(MatchRegExpr("\xB2", "^\\d$", false));  // digits are 0-9 only
  EXPECT_TRUE(MatchRegExpr("7", "^\\d$", false));
}

TEST(RegExpr, ErrorsRaise) {
  EXPECT_THROW(MatchRegExpr("x", "(", false), ERegExprError);
  EXPECT_THROW(MatchRegExpr("x", "(*UTF)x", false), ERegExprError);  // bytes, never UTF
  EXPECT_THROW(MatchRegExpr(std::string(40, 'a') + "b", "(a+)+$", false), ERegExprError);
  // A failed compile is remembered, not retried into success.
  EXPECT_THROW(MatchRegExpr("x", "(", false), ERegExprError);
}

// ---------------------------------------------------------------------------------------------
// Tables

TEST(Tables, BuiltInRows) {
  const PhishingTables& t = DefaultPhishingTables();
  EXPECT_EQ(t.BrandDomains(),
            (std::vector<std::string>{"ebay.com=eBay", "ebay.de=eBay", "ebay.co.uk=eBay",
                                      "ebay.fr=eBay", "paypal.com=PayPal", "secunia.com=Secunia",
                                      "volksbank.de=Volksbank"}));
  EXPECT_EQ(t.ScriptSignatures(),
            (std::vector<std::string>{" onmouseover=", "string.fromcharcode", "this.onload="}));
  ASSERT_EQ(t.ScriptPatterns().size(), 11u);
  const char* keys[] = {
      "ebayisapi=",       "isapidllsignin=",        "ebay/Dll/SignIn=", "/cgi_bin/webscr=",
      "/cgi-bin/webscr=", "/webscr/cgi-bin/=",      "paypal.com=",      "paypalcom=",
      "/aw-cgi/ppal/=",   "loginpersonalwamucoml=", "wamu/login="};
  for (std::size_t i = 0; i < 11; ++i)
    EXPECT_TRUE(StartsWith(t.ScriptPatterns()[i], keys[i])) << t.ScriptPatterns()[i];
  EXPECT_EQ(t.ScriptPatterns()[0].substr(10),
            "^([a-zA-Z\\d\\.]+\\.|)ebay((\\.[a-zA-Z]{2}\\.[a-zA-Z]{2})|(\\.[a-zA-Z]{2,4}))$");
  EXPECT_EQ(t.ScriptPatterns()[10].substr(11), "^([a-zA-Z\\d\\.]+\\.|)wamu\\.com$");

  std::vector<std::string> list = {"x"};
  AddDefaultBrandDomains(list);
  EXPECT_EQ(list.size(), 8u);
  EXPECT_EQ(list.front(), "x");
}

TEST(Tables, ListRules) {
  struct Case {
    std::vector<std::string> GoodBanks;
    std::vector<std::string> Brands;
  };
  const Case cases[] = {
      {{"mybank.com"}, {"mybank.com="}},
      {{"", "//comment", "a.com=A", "", "b.com", "/single", "c.com=C=D"},
       {"a.com=A", "b.com=", "/single=", "c.com=C=D"}},
      {{"//only", "//comments"}, {}},  // the fall-back is for an empty list only
  };
  for (const Case& c : cases)
    EXPECT_EQ(MakePhishingTables(c.GoodBanks, {}).BrandDomains(), c.Brands);

  // Script lines without "=" stay as they are.
  EXPECT_EQ(MakePhishingTables({}, {"//x", "", "key=^a$", "nokey"}).ScriptPatterns(),
            (std::vector<std::string>{"key=^a$", "nokey"}));
  EXPECT_TRUE(MakePhishingTables({}, {"//x"}).ScriptPatterns().empty());

  const PhishingTables t = MakePhishingTables({"MyBank.com"}, {});
  EXPECT_TRUE(t.IsBrandDomain("mybank.com"));
  EXPECT_TRUE(t.IsBrandDomain("MYBANK.COM"));
  EXPECT_FALSE(t.IsBrandDomain("paypal.com"));  // the built-in rows are replaced
  EXPECT_EQ(t.ScriptPatterns().size(), 11u);
  EXPECT_FALSE(MakePhishingTables({"nameless"}, {}).IsBrandDomain(""));
  EXPECT_FALSE(PhishingTables({"nameless"}, {}, {}).IsBrandDomain("nameless"));
}

TEST(Tables, ProcessWideTables) {
  EXPECT_EQ(BrandDomains(), DefaultPhishingTables().BrandDomains());
  EXPECT_EQ(ScriptSignatures(), DefaultPhishingTables().ScriptSignatures());

  SetBrandDomains({"mybank.com"});
  SetScriptPatterns({"login.cgi=^www\\.mybank\\.com$"});
  EXPECT_EQ(BrandDomains(), std::vector<std::string>{"mybank.com="});
  EXPECT_EQ(ScriptPatterns(), std::vector<std::string>{"login.cgi=^www\\.mybank\\.com$"});
  TSpoofingKind kind;
  EXPECT_TRUE(CheckURLSpoofing("http://mybank.com.example.org/", kind));
  EXPECT_EQ(kind, skSubdomain);
  EXPECT_TRUE(CheckURLSpoofing("http://example.org/login.cgi", kind));
  EXPECT_EQ(kind, skScriptName);
  EXPECT_FALSE(CheckURLSpoofing("http://paypal.com.example.org/", kind));

  SetBrandDomains({});
  SetScriptPatterns({});
  EXPECT_EQ(BrandDomains(), DefaultPhishingTables().BrandDomains());
  EXPECT_EQ(ScriptPatterns(), DefaultPhishingTables().ScriptPatterns());
  EXPECT_TRUE(CheckURLSpoofing("http://paypal.com.example.org/", kind));
}

// Analyses on shared tables run while another thread keeps publishing new process-wide tables
// and new expressions reach the expression cache.
TEST(Tables, ConcurrentAnalysesAndRefreshes) {
  const auto shared = std::make_shared<const PhishingTables>(MakePhishingTables({}, {}));
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      SetBrandDomains(i % 2 ? std::vector<std::string>{"mybank.com"} : std::vector<std::string>{});
      SetScriptPatterns({"k" + std::to_string(i) + "=^x" + std::to_string(i) + "$"});
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      for (int i = 0; i < 3000; ++i) {
        TSpoofingKind kind;
        if (!CheckURLSpoofing(*shared, "http://paypal.com.example.org/", kind) ||
            kind != skSubdomain)
          ++wrong;
        if (CheckURLSpoofing(*shared, "http://www.paypal.com/cgi-bin/webscr", kind)) ++wrong;
        CheckURLSpoofing("http://mybank.com.example.org/", kind);  // either table set is fine
        if (MatchRegExpr("x" + std::to_string(i), "^x" + std::to_string(i + r) + "$", false) !=
            (r == 0))
          ++wrong;
      }
    });
  }
  for (std::thread& t : readers) t.join();
  stop = true;
  writer.join();
  EXPECT_EQ(wrong, 0);
  SetBrandDomains({});
  SetScriptPatterns({});
}

}  // namespace
}  // namespace ql
