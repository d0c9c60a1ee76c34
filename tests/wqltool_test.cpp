#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/ListCipher.h"
#include "feeds/ListImport.h"
#include "phishing/PhishingTables.h"
#include "platform/Files.h"
#include "tools/Progress.h"
#include "tools/WqlTool.h"
#include "webtest/ListFile.h"
#include "webtest/WebAddressTest.h"

namespace ql {
namespace {

struct Result {
  int code;
  std::string out, err;
};

Result RunTool(const std::vector<std::string>& args, const std::string& stdinBytes = "") {
  std::istringstream in(stdinBytes);
  std::ostringstream out, err;
  const int code = RunWqlTool(args, in, out, err);
  return {code, out.str(), err.str()};
}

// Scratch files beside the test program, removed again at the end.
class WqlToolFiles : public ::testing::Test {
 public:
  std::string Path(const std::string& name) {
    const std::string p = platform::ProgramDirectory() + "wqltool_test_" + name;
    made_.push_back(p);
    return p;
  }

 protected:
  void TearDown() override {
    for (const auto& p : made_) platform::RemoveFile(p).ok();
  }

 private:
  std::vector<std::string> made_;
};

const std::string kPlain =
    "// sample\r\ntracker.example.com=Example Tracker\nevil-bank.example=Fake Bank\r\n" +
    std::string("\0\x1a\xff tail without line end", 25);
const std::string kOtherKey(80, 'c');

TEST_F(WqlToolFiles, EncryptsAsTheListReaderExpectsAndDecryptsBack) {
  const std::string plain = Path("plain.txt"), wql = Path("list.wql"), back = Path("back.txt");
  ASSERT_TRUE(platform::WriteWholeFile(plain, kPlain).ok());
  ASSERT_EQ(RunTool({"encrypt", plain, wql}).code, 0);
  EXPECT_EQ(platform::ReadWholeFile(wql).value(), EncipherListBytes(kPlain, kDefaultListKeyHex));
  ASSERT_EQ(RunTool({"decrypt", wql, back}).code, 0);
  EXPECT_EQ(platform::ReadWholeFile(back).value(), kPlain);

  // Another key, given either way and in either case, round-trips and differs.
  ASSERT_EQ(RunTool({"--key", kOtherKey, "encrypt", plain, wql}).code, 0);
  EXPECT_EQ(platform::ReadWholeFile(wql).value(), EncipherListBytes(kPlain, std::string(80, 'C')));
  const Result r = RunTool({"decrypt", "--list-key=" + std::string(80, 'C'), wql, "-"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, kPlain);
}

TEST(WqlTool, StandardStreamsAndHelp) {
  const Result enc = RunTool({"encrypt", "-", "-"}, kPlain);
  ASSERT_EQ(enc.code, 0);
  EXPECT_EQ(enc.out, EncipherListBytes(kPlain, kDefaultListKeyHex));
  const Result dec = RunTool({"decrypt", "-", "-"}, enc.out);
  EXPECT_EQ(dec.code, 0);
  EXPECT_EQ(dec.out, kPlain);
  EXPECT_EQ(RunTool({"encrypt", "-", "-"}, "").out, "");

  const Result help = RunTool({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("wqltool [--key HEX] encrypt PLAIN OUT"), std::string::npos);
  EXPECT_EQ(help.err, "");
}

TEST_F(WqlToolFiles, BadInputGetsOneLineAndNonZeroExit) {
  const std::string plain = Path("plain2.txt");
  ASSERT_TRUE(platform::WriteWholeFile(plain, kPlain).ok());
  const std::string missing = Path("missing.txt");
  const std::string unwritable = Path("no-such-folder") + "/out.wql";
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;
  } cases[] = {
      {{}, 2, "no command given"},
      {{"scramble", plain, "-"}, 2, "unknown command 'scramble'"},
      {{"encrypt", plain}, 2, "encrypt takes an input and an output"},
      {{"decrypt", plain, "-", "extra"}, 2, "decrypt takes an input and an output"},
      {{"--key"}, 2, "--key needs a value"},
      {{"--key", "88BA", "encrypt", plain, "-"}, 2, "80 hexadecimal digits, got 4"},
      {{"--key", std::string(79, 'A') + "G", "encrypt", plain, "-"}, 2, "80 hexadecimal"},
      {{"--verbose", "encrypt", plain, "-"}, 2, "unknown option '--verbose'"},
      {{"encrypt", missing, "-"}, 1, "cannot read '"},
      {{"decrypt", platform::ProgramDirectory(), "-"}, 1, "cannot read '"},
      {{"encrypt", plain, unwritable}, 1, "cannot write '"},
  };
  for (const auto& c : cases) {
    const Result r = RunTool(c.args);
    SCOPED_TRACE(r.err);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("wqltool: ", 0), 0u);
    EXPECT_NE(r.err.find(c.says), std::string::npos);
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);  // exactly one line
  }
}

// ---------------------------------------------------------------------------------------------
// import

std::string Plain(const std::string& wql) {
  return DecipherListBytes(platform::ReadWholeFile(wql).value(), kDefaultListKeyHex);
}

// The sources of ImportReadsEachFormat: each format, and sources whose rules go to another list.
struct ImportCase {
  const char* name;
  std::string source;
  std::string kind;
  std::string expected;
  std::size_t unreadable;
  const char* alsoSays = "";
};
const ImportCase kImportCases[] = {
    {"hosts",
     "# hosts\n127.0.0.1 localhost\n::1 ip6-localhost\n0.0.0.0 ads.example.com  # ad server\n"
     "0.0.0.0 Tracker.example.net track2.example.net\n0.0.0.0 ADS.example.com\nads.bad\n",
     "domains", "ads.example.com=Ads\r\ntracker.example.net=Ads\r\ntrack2.example.net=Ads\r\n", 1},
    {"domains", "\xEF\xBB\xBF# list\r\nsub.example.org\r\n*.wild.example\r\nnodot\r\n\r\n",
     "cookies", "sub.example.org=Ads\r\nwild.example=Ads\r\n", 1},
    {"adblock",
     "[Adblock Plus 2.0]\n! comment\n||ads.example^\n||img.example^$image,third-party\n"
     "@@||good.example^\n||x.example^$domain=a.example\nexample.com##.banner\n",
     "domains", "ads.example=Ads\r\nimg.example=Ads\r\n", 0,
     "3 rules skipped\n"
     "wqltool: SRC: 1 exception rules skipped\n"
     "wqltool: SRC: 1 rules with options that name sites or change what they do skipped\n"
     "wqltool: SRC: 1 element hiding and page script rules skipped\n"},
    // A rule without "||" names a host only when it is a host name as addresses write it;
    // any other such rule matches inside addresses, which no list entry can say.
    {"adblock patterns",
     "[Adblock Plus 1.1]\n-didomi.js\n.beacon.min.js\n.v4.analytics.\nanalytics.js\n"
     "-click-tracker.\n&action=js_stats\n/analytics/track?\n|https://t.example/x\n"
     "bare.example\nxn--80ak6aa92e.xn--p1ai\n",
     "domains", "bare.example=Ads\r\nxn--80ak6aa92e.xn--p1ai=Ads\r\n", 0,
     "8 rules skipped\n"
     "wqltool: SRC: 7 rules that match inside addresses skipped\n"
     "wqltool: SRC: 1 rules anchored at the start of an address skipped\n"},
    // One ad-blocking source feeds both lists: host rules (and bare hosts and IPv4 addresses,
    // as hosts-style lists write them) the domain lists, rules with a path the URL list.
    {"adblock hosts",
     "! Title: mixed\n1.2.3.4\nbare.example\n||Host.example^\n||path.example/bad/x.js^$all\n"
     "||1.2.3.4/mal.exe\n||host.example|\n",
     "domains", "1.2.3.4=Ads\r\nbare.example=Ads\r\nhost.example=Ads\r\n", 0,
     "2 rules for the URL-Blacklist list"},
    {"adblock paths",
     "! Title: mixed\n1.2.3.4\nbare.example\n||Host.example^\n||path.example/bad/x.js^$all\n"
     "||1.2.3.4/mal.exe\n||w.example/a*b^\n",
     "urls", "Ads=path.example/bad/x.js\r\nAds=1.2.3.4/mal.exe\r\n", 0,
     "3 rules for the Domains list, 1 rules skipped\n"
     "wqltool: SRC: 1 rules with a wildcard or separator inside the path skipped\n"},
    // The list takes every address that begins with an entry: a rule ended where its
    // address ends keeps its reach when it ends in a name, not in a folder's "/".
    {"adblock ends",
     "! Title: ends\n||a.example/dir/\n||b.example/dir/^\n||c.example/f.zip^$all\n"
     "||d.example/^\n||e.example/get?id=7^\n",
     "urls", "Ads=a.example/dir/\r\nAds=c.example/f.zip\r\nAds=e.example/get?id=7\r\n", 0,
     "2 rules skipped\n"
     "wqltool: SRC: 2 rules for a folder's own address (the list would block everything below "
     "it) skipped\n"},
    {"urls",
     "# urls\nhttp://phish.example/login?a=b#frag\nhttps://Shop.example/\nftp://x y\n"
     "phish.example/login?a=b\nhttp://mal.example/dir/\nhttp://mal.example/dir/?a=1\n",
     "urls", "Ads=phish.example/login?a=b\r\nAds=Shop.example/\r\nAds=mal.example/dir/?a=1\r\n", 1,
     "wqltool: SRC: 1 rules for a folder's own address"},
    // A URL with a path names an address, not its host: it is for the URL-Blacklist list.
    {"urls into domains",
     "http://phish.example/login\nhttps://user@Other.example:8080/\nhttp://1.2.3.4\n", "domains",
     "other.example=Ads\r\n1.2.3.4=Ads\r\n", 0, "1 rules for the URL-Blacklist list"},
    // Exceptions take hosts and addresses alike, as "label=value" lines, with the reach of
    // their source: a URL of a host alone is a host entry, a folder's own address is skipped.
    {"hosts into exceptions", "0.0.0.0 intranet.example.org\n", "exceptions",
     "Ads=intranet.example.org\r\n", 0},
    {"urls into exceptions",
     "https://docs.example.org/public/guide.html\nhttp://intranet.example.org/\n"
     "https://docs.example.org/public/\n",
     "exceptions", "Ads=docs.example.org/public/guide.html\r\nAds=intranet.example.org\r\n", 0,
     "1 rules for a folder's own address"},
    {"adblock into exceptions",
     "[Adblock Plus 2.0]\n||host.example^\n||path.example/x/^\n||path.example/y.html^\n",
     "exceptions", "Ads=host.example\r\nAds=path.example/y.html\r\n", 0,
     "1 rules for a folder's own address"},
};

// Each source format, recognised by itself, gives the domains in source order, repeats dropped
// and unreadable lines counted with their line numbers.
TEST_F(WqlToolFiles, ImportReadsEachFormat) {
  for (const ImportCase& c : kImportCases) {
    SCOPED_TRACE(c.name);
    const std::string src = Path("src.txt"), wql = Path("out.wql");
    ASSERT_TRUE(platform::WriteWholeFile(src, c.source).ok());
    const Result r = RunTool({"import", "--kind", c.kind, "--product", "Ads", wql, src});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Plain(wql), c.expected);
    EXPECT_NE(r.err.find(std::to_string(c.unreadable) + " unreadable lines"), std::string::npos)
        << r.err;
    std::string says = c.alsoSays;
    for (std::size_t at = says.find("SRC"); at != std::string::npos; at = says.find("SRC", at))
      says.replace(at, 3, src);
    EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
  }
}

// auto goes by a list's own header and by what most of its lines are, the whole list counted.
TEST(ListImport, DetectsTheFormatByMarkersAndMajority) {
  const auto repeat = [](const std::string& line, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += line;
    return s;
  };
  struct Case {
    const char* name;
    std::string text;
    SourceFormat expected;
  } cases[] = {
      {"header over URL-like rules", "[Adblock Plus 1.1]\n" + repeat("/track/pixel.gif\n", 300),
       SourceFormat::Adblock},
      {"uBlock header", "  [uBlock Origin]\nexample.com\n", SourceFormat::Adblock},
      {"hosts lines", "# hosts\n" + repeat("0.0.0.0 ads.example\n", 3), SourceFormat::Hosts},
      {"domains first, rules after",
       repeat("bare.example\n", 150) + repeat("||rule.example^\n", 200), SourceFormat::Adblock},
      {"rules first, domains after",
       repeat("||rule.example^\n", 150) + repeat("bare.example\n", 200), SourceFormat::Domains},
      {"bare IPv4 addresses", "1.2.3.4\n5.6.7.8\nhost.example\n", SourceFormat::Domains},
      {"URLs", "http://a.example/x\nb.example/y\n", SourceFormat::Urls},
      {"nothing", "", SourceFormat::Domains},
  };
  for (const Case& c : cases) EXPECT_EQ(DetectSourceFormat(c.text), c.expected) << c.name;
}

// A source that is mostly unreadable fails the import and writes nothing, unless the share
// allowed is raised; the share counts the lines that are neither blank nor comments.
TEST_F(WqlToolFiles, ImportRefusesAMostlyUnreadableSource) {
  const std::string wql = Path("share.wql");
  const std::string html =
      "<html>\n<head><title>500 Internal Server Error</title></head>\n<body>\n"
      "<center><h1>500 Internal Server Error</h1></center>\n</body>\n</html>\n";
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string source;
    int code;
    const char* says;
  } cases[] = {
      {"an error page, auto", {}, html, 1, "more than 50% of the lines of <stdin>"},
      {"an error page, adblock", {"--format", "adblock"}, html, 1, "cannot be read"},
      {"3 of 5 unreadable", {}, "a.example\nb.example\nx y\nx y\nx y\n", 1, "more than 50%"},
      {"2 of 4 unreadable", {}, "# c\na.example\nb.example\nx y\nx y\n", 0, "wrote 2"},
      {"raised", {"--max-unreadable", "70"}, "a.example\nb.example\nx y\nx y\nx y\n", 0, "wrote 2"},
      {"lowered", {"--max-unreadable=0"}, "a.example\nx y\n", 1, "more than 0%"},
      {"not a share", {"--max-unreadable", "101"}, "a.example\n", 2, "from 0 to 100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::RemoveFile(wql);
    std::vector<std::string> args = {"import", "--kind", "domains", "--product", "P"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {wql, "-"});
    const Result r = RunTool(args, c.source);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(platform::FileExists(wql), c.code == 0);
  }
}

// Lists as their publishers ship them (tests/data/published/, cut short): auto reads each in
// its own format, and every kind of rule lands in the list it is for.
TEST_F(WqlToolFiles, ImportsPublishedListsAsTheirPublishersMeanThem) {
  const std::string dir = std::string(QL_SOURCE_DIR) + "/tests/data/published/";
  struct Case {
    const char* file;
    const char* kind;
    const char* format;
    std::vector<std::string> says;
    std::vector<std::string> listed;  // lines of the list file
  } cases[] = {
      {"easyprivacy.txt",
       "domains",
       "adblock",
       {": adblock, 2426 entries, 0 duplicates, 0 unreadable lines, 398 rules for the "
        "URL-Blacklist list, 465 rules skipped",
        ": 400 rules that match inside addresses skipped"},
       {"google-analytics.com=P"}},
      {"easyprivacy.txt",
       "urls",
       "adblock",
       {": adblock, 398 entries, 0 duplicates, 0 unreadable lines, 2426 rules for the Domains "
        "list, 465 rules skipped",
        ": 16 rules with a wildcard or separator inside the path skipped"},
       {"P=commoninja.com/api/v1/event/report/"}},
      {"urlhaus-filter-online.txt",
       "domains",
       "adblock",
       {": adblock, 1200 entries, 0 duplicates, 0 unreadable lines, 1300 rules for the "
        "URL-Blacklist list"},
       {"1.1.104.12=P"}},
      {"urlhaus-filter-online.txt",
       "urls",
       "adblock",
       {": adblock, 1289 entries, 0 duplicates, 0 unreadable lines, 1200 rules for the Domains "
        "list, 11 rules skipped",
        ": 11 rules for a folder's own address (the list would block everything below it) "
        "skipped"},
       {"P=2024.sci-hub.se/2294/7a43bb4cf6c57229b02a9604a1f4614e/skidmore1966.pdf"}},
  };
  for (const Case& c : cases) {
    for (const char* format : {"auto", c.format}) {
      SCOPED_TRACE(std::string(c.file) + " " + c.kind + " " + format);
      const std::string wql = Path("published.wql");
      const Result r = RunTool(
          {"import", "--kind", c.kind, "--format", format, "--product", "P", wql, dir + c.file});
      EXPECT_EQ(r.code, 0) << r.err;
      for (const std::string& says : c.says)
        EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
      const std::string plain = Plain(wql);
      for (const std::string& line : c.listed)
        EXPECT_NE(plain.find(line + "\r\n"), std::string::npos) << line;
    }
  }
}

// The round trip the service depends on: every imported domain and URL is found by a URL query.
TEST_F(WqlToolFiles, ImportedEntriesAreFoundByTheService) {
  const std::string dir = platform::ProgramDirectory() + "wqltool_test_base";
  const std::string includes = dir + platform::PathSeparator() + "Includes";
  ASSERT_TRUE(platform::CreateDirectories(includes).ok());
  const std::vector<std::string> domains = {"ads.example.com", "x-1.tracker.example", "a.b.c.d"};
  const std::vector<std::string> urls = {"http://phish.example/login?x=1",
                                         "https://Bank.example/Secure", "http://only.host"};
  std::string hosts, urlList;
  for (const auto& d : domains) hosts += "0.0.0.0 " + d + "\n";
  for (const auto& u : urls) urlList += u + "\n";
  const std::string sep(1, platform::PathSeparator());
  ASSERT_EQ(RunTool({"import", "--kind", "domains", "--product", "Blocked",
                     includes + sep + "Domains.wql", "-"},
                    hosts)
                .code,
            0);
  ASSERT_EQ(RunTool({"import", "--kind=urls", "--product=Listed", "--format=urls",
                     includes + sep + "URL-Blacklist.wql", "-"},
                    urlList)
                .code,
            0);
  {
    WebAddressTestSettings settings;
    settings.baseDir = dir + sep;
    settings.countDetections = false;
    // Gone before its folder is removed: on Windows the watch on Includes keeps it in use.
    TWebAddressTest engine(settings);
    for (const auto& d : domains) {
      std::string text;
      EXPECT_EQ(engine.TestAddress("url=http://" + d + "/", text), 200) << d;
      EXPECT_EQ(text, "product=Blocked\r\ndomain=1") << d;
    }
    for (const auto& u : urls) {
      std::string text;
      EXPECT_EQ(engine.TestAddress("url=" + u, text), 200) << u;
      EXPECT_EQ(text, "product=Listed\r\nurl=1") << u;
    }
  }
  std::filesystem::remove_all(dir);
}

// Everyday addresses that none of the published lists below blocks; with
// tests/data/everyday_links.txt (a corpus of everyday links, one a line) there, its addresses
// too. Among them, the neighbours of what the lists name: a folder beside a listed one, another
// branch, a page whose name holds a tracker pattern.
std::vector<std::string> EverydayAddresses() {
  std::vector<std::string> addresses = {
      "https://shop.example.org/blog/v4.analytics-report.html",
      "https://shop.example.org/blog/didomi.js-guide",
      "https://shop.example.org/js/app.eloqua.jsx",
      "https://www.wikipedia.org/wiki/Web_analytics",
      "https://www.google.com/search?q=analytics.js",
      "https://github.com/torvalds/linux/releases",
      "https://codeload.github.com/curl/curl/zip/refs/heads/master",
      "https://docs.google.com/document/d/e/someone-else/pub",
      "https://archive.org/details/texts",
      "https://farschid.de/",
      "https://farschid.de/verkaufsberater_service/",
      "https://farschid.de/verkaufsberater_service/uadjw/impressum.html",
      "https://gist.githubusercontent.com/someone/0123abcd/raw/notes.txt",
      "https://www.bitbucket.org/",
      "http://1.1.104.1/",
  };
  const auto corpus =
      platform::ReadWholeFile(std::string(QL_SOURCE_DIR) + "/tests/data/everyday_links.txt");
  if (corpus) {
    ForEachListTextLine(*corpus, [&](std::string_view line) {
      if (line.empty() || line[0] == '#') return;
      // The first word with a scheme is the address; the rest of the line says its kind.
      std::size_t pos = 0;
      while (pos < line.size()) {
        const std::size_t end = std::min(line.find_first_of(" \t", pos), line.size());
        const std::string_view word = line.substr(pos, end - pos);
        if (word.find("://") != std::string_view::npos) {
          addresses.emplace_back(word);
          return;
        }
        pos = end + 1;
      }
    });
  }
  return addresses;
}

// The published lists imported as their authors mean them: every entry written is found where
// its source blocks (the host of a host rule, and its subdomains; the address of a path rule,
// also with a query after it), the rules that name no host are not there, and no everyday
// address is blocked by what was kept. The hosts file is the URL list's bare hosts written as
// a hosts file.
TEST_F(WqlToolFiles, ImportedRulesKeepTheReachOfTheirSource) {
  const std::string published = std::string(QL_SOURCE_DIR) + "/tests/data/published/";
  const std::string dir = platform::ProgramDirectory() + "wqltool_test_reach";
  const std::string sep(1, platform::PathSeparator());
  const std::string includes = dir + sep + "Includes" + sep;
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(platform::CreateDirectories(includes).ok());
  const auto urlhaus = platform::ReadWholeFile(published + "urlhaus-filter-online.txt");
  ASSERT_TRUE(urlhaus.has_value());
  std::string hosts = "# hosts\n127.0.0.1 localhost\n";
  ForEachListTextLine(*urlhaus, [&](std::string_view line) {
    if (!line.empty() && line[0] != '!' && line.find('/') == std::string_view::npos)
      hosts.append("0.0.0.0 ").append(line).append("\n");
  });
  const std::string hostsFile = dir + sep + "hosts.txt";
  ASSERT_TRUE(platform::WriteWholeFile(hostsFile, hosts).ok());
  const std::vector<std::string> sources = {published + "easyprivacy.txt",
                                            published + "urlhaus-filter-online.txt", hostsFile};
  for (const std::string kind : {"domains", "urls"}) {
    std::vector<std::string> args = {
        "import",    "--kind", kind,
        "--product", "P",      includes + (kind == "urls" ? "URL-Blacklist" : "Domains") + ".wql"};
    // A hosts file holds no rule with a path.
    args.insert(args.end(), sources.begin(), sources.end() - (kind == "urls" ? 1 : 0));
    const Result r = RunTool(args);
    ASSERT_EQ(r.code, 0) << r.err;
  }
  const std::string domains = Plain(includes + "Domains.wql");
  const std::string urls = Plain(includes + "URL-Blacklist.wql");
  for (const char* none : {"didomi", "beacon.min.js", "v4.analytics", "eloqua"})
    EXPECT_EQ(domains.find(none), std::string::npos) << none;
  {
    WebAddressTestSettings settings;
    settings.baseDir = dir + sep;
    settings.countDetections = false;
    settings.watchLists = false;
    TWebAddressTest engine(settings);
    const auto listed = [&](const std::string& address, const char* flag) {
      std::string text;
      engine.TestAddress("url=" + address, text);
      return text.find(flag) != std::string::npos;
    };
    std::size_t hostEntries = 0, pathEntries = 0;
    ForEachListTextLine(domains, [&](std::string_view line) {
      const std::string host(line.substr(0, line.find('=')));
      ++hostEntries;
      EXPECT_TRUE(listed("http://" + host + "/", "domain=1")) << host;
      const bool ip = host.find_first_not_of("0123456789.") == std::string::npos;
      if (!ip) {
        EXPECT_TRUE(listed("https://www." + host + "/page?x=1", "domain=1")) << host;
      }
    });
    ForEachListTextLine(urls, [&](std::string_view line) {
      const std::string address(line.substr(line.find('=') + 1));
      ++pathEntries;
      EXPECT_TRUE(listed("http://" + address, "url=1")) << address;
      const char* more = address.find('?') == std::string::npos ? "?from=mail" : "&from=mail";
      EXPECT_TRUE(listed("https://" + address + more, "url=1")) << address;
    });
    EXPECT_EQ(hostEntries, 2426u + 1200u);  // the hosts file repeats the URL list's hosts
    EXPECT_EQ(pathEntries, 398u + 1289u);
    for (const std::string& address : EverydayAddresses()) {
      std::string text;
      engine.TestAddress("url=" + address, text);
      EXPECT_EQ(text.find("domain=1"), std::string::npos) << address << ": " << text;
      EXPECT_EQ(text.find("url=1"), std::string::npos) << address << ": " << text;
    }
  }
  std::filesystem::remove_all(dir);
}

TEST_F(WqlToolFiles, ImportAppendsWithoutRepeating) {
  const std::string wql = Path("append.wql");
  ASSERT_EQ(
      RunTool({"import", "--kind", "domains", "--product", "A", wql, "-"}, "a.example\n").code, 0);
  // An existing file without a final line break and with a NUL: the reader stops at the NUL.
  ASSERT_TRUE(platform::WriteWholeFile(
                  wql, EncipherListBytes(Plain(wql) + "b.example=B" + std::string("\0junk", 5),
                                         kDefaultListKeyHex))
                  .ok());
  const Result r = RunTool({"import", "--append", "--kind", "domains", "--product", "C", wql, "-"},
                           "B.EXAMPLE\nc.example\na.example\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Plain(wql), "a.example=A\r\nb.example=B\r\nc.example=C\r\n");
  EXPECT_NE(r.err.find("2 duplicates"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("replacing"), std::string::npos) << r.err;

  // Without --append the list is replaced, and that is said before it is written.
  Result replaced = RunTool({"import", "--kind", "domains", "--product", "D", wql, "-"},
                            "d.example\ne.example\n");
  EXPECT_EQ(replaced.code, 0) << replaced.err;
  const std::size_t said = replaced.err.find(
      "wqltool: replacing '" + wql + "' (3 entries) with 2 entries; --append adds instead\n");
  EXPECT_NE(said, std::string::npos) << replaced.err;
  EXPECT_LT(said, replaced.err.find("wqltool: wrote 2 entries")) << replaced.err;
  EXPECT_EQ(Plain(wql), "d.example=D\r\ne.example=D\r\n");
  ASSERT_TRUE(platform::WriteWholeFile(wql, std::string(300, 'o')).ok());
  replaced = RunTool({"import", "--kind", "domains", "--product", "D", wql, "-"}, "d.example\n");
  EXPECT_NE(replaced.err.find("replacing '" + wql + "' (no list under this key) with 1 entries"),
            std::string::npos)
      << replaced.err;
}

// Bad input: a message, a non-zero exit, and the old output file untouched.
TEST_F(WqlToolFiles, ImportRefusesBadInputAndKeepsTheOldFile) {
  const std::string wql = Path("keep.wql"), src = Path("src2.txt");
  const std::string old(300, 'o');  // no list file: it does not decipher to text
  ASSERT_TRUE(platform::WriteWholeFile(wql, old).ok());
  ASSERT_TRUE(platform::WriteWholeFile(src, "a.example\n").ok());
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int code;
    const char* says;
  } cases[] = {
      {{"import", "--product", "P", wql, src}, "", 2, "needs --kind"},
      {{"import", "--kind", "hosts", "--product", "P", wql, src}, "", 2, "unknown --kind"},
      {{"import", "--kind", "domains", wql, src}, "", 2, "needs --product"},
      {{"import", "--kind", "domains", "--product", "a=b", wql, src}, "", 2, "holds \"=\""},
      {{"import", "--kind", "domains", "--product", "//x", wql, src}, "", 2, "begins with"},
      {{"import", "--kind", "domains", "--product", "P", "--format", "csv", wql, src},
       "",
       2,
       "unknown --format"},
      {{"import", "--kind", "domains", "--product", "P", wql}, "", 2, "a source"},
      {{"import", "--kind", "domains", "--product", "P", wql, "-", "-"}, "", 2, "only once"},
      {{"import", "--kind", "domains", "--product", "P", wql, Path("none.txt")},
       "",
       1,
       "cannot read"},
      {{"import", "--kind", "domains", "--product", "P", wql, "-"},
       std::string("\x01\x02\x03\nno dot\n", 11),
       1,
       "cannot be read (is --format right?)"},
      {{"import", "--append", "--kind", "domains", "--product", "P", wql, src},
       "",
       1,
       "does not decipher to a list"},
      {{"encrypt", "--kind", "domains", src, wql}, "", 2, "belong to import"},
  };
  for (const Case& c : cases) {
    const Result r = RunTool(c.args, c.input);
    SCOPED_TRACE(r.err);
    EXPECT_EQ(r.code, c.code);
    EXPECT_NE(r.err.find(c.says), std::string::npos);
    EXPECT_TRUE(platform::ReadWholeFile(wql).value() == old);
  }
}

// ---------------------------------------------------------------------------------------------
// check

// The scratch files' names have a prefix, so the list is named with --list.
Result CheckText(WqlToolFiles& files, const std::string& list, const std::string& plain) {
  const std::string wql = files.Path(list + ".wql");
  EXPECT_TRUE(platform::WriteWholeFile(wql, EncipherListBytes(plain, kDefaultListKeyHex)).ok());
  return RunTool({"check", "--list", list, wql});
}

TEST_F(WqlToolFiles, CheckReportsEveryKindOfProblem) {
  // Domains (swapped): line 5 repeats line 2, line 6 is found wherever line 2 is, line 7 has no
  // "=", line 8 no value, line 9 is a comment read as an entry, line 10 is fine.
  Result r = CheckText(*this, "Domains",
                       "// comment\nbad.example=A\n\nother.example=B\nBAD.example=C\n"
                       "bad.example.net=D\nno-equals\n=E\n//x=F\nfine.example=G\n");
  EXPECT_EQ(r.code, 1);
  for (const char* says :
       {"Domains.wql:5: repeat: repeats line 2", "Domains.wql:6: shadowed: line 2",
        "Domains.wql:7: no \"=\"", "Domains.wql:8: empty value", "Domains.wql:9: comment read",
        "10 lines, 11 entries, 1 comments, 1 blank; 5 problems"})
    EXPECT_NE(r.out.find(says), std::string::npos) << says << "\n" << r.out;
  EXPECT_EQ(r.out.find(":10:"), std::string::npos);

  // Cookies: an entry inside an earlier one can never win; the reverse can.
  r = CheckText(*this, "Cookies", "www.shop.example=A\nshop.example=B\nx.www.shop.example=C\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("Cookies.wql:2: shadowed: line 1"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(":3:"), std::string::npos) << r.out;

  // URL-Blacklist: an entry compared with the host does not shadow one compared with the
  // whole address.
  r = CheckText(*this, "URL-Blacklist", "A=.evil.example\nB=evil.example/x\nC=.x.evil.example\n");
  EXPECT_NE(r.out.find("URL-Blacklist.wql:3: shadowed"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(":2:"), std::string::npos) << r.out;

  // GoodBankScripts: a pattern that does not compile, one that backtracks without bound.
  r = CheckText(*this, "GoodBankScripts", "/key=/(a\n/key2=.(A+)+$\n/key3=/ok\n/key3=/ok\n");
  EXPECT_NE(r.out.find("GoodBankScripts.wql:1: pattern does not compile"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("GoodBankScripts.wql:2: pattern hits the match limit"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("GoodBankScripts.wql:4: repeat"), std::string::npos) << r.out;

  const std::string clean = Path("clean.wql");
  ASSERT_TRUE(platform::WriteWholeFile(
                  clean, EncipherListBytes("a.example=A\nb.example=B\n", kDefaultListKeyHex))
                  .ok());
  EXPECT_EQ(RunTool({"check", clean}).code, 2);  // which list is it?
  r = RunTool({"check", "--list", "domains", clean});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("2 lines, 4 entries, 0 comments, 0 blank; 0 problems"), std::string::npos);
}

// Exceptions: values that cover nothing, and entries that an earlier one covers whole, so that
// they are never the one named.
TEST_F(WqlToolFiles, CheckTellsWhichExceptionsCoverNothingOrAreNeverNamed) {
  const Result r = CheckText(*this, "Exceptions",
                             "// ours\n"                                      // 1
                             "Intranet=intranet.example.org\n"                // 2
                             "Www=www.intranet.example.org\n"                 // 3
                             "Again=INTRANET.example.org\n"                   // 4
                             "Docs=docs.example.org/public/\n"                // 5
                             "Guide=https://docs.example.org/public/guide\n"  // 6
                             "Bad=user@host.example\n"                        // 7
                             "Dots=docs.example.org/a/../b\n"                 // 8
                             "no equals\n"                                    // 9
                             "Port=ports.example.org:8080\n"                  // 10
                             "Other=docs.example.org/private\n"               // 11
                             "Public=docs.example.org/publicity\n");          // 12
  EXPECT_EQ(r.code, 1);
  for (const char* says :
       {"Exceptions.wql:3: shadowed: covered whole by line 2 (Intranet=INTRANET.EXAMPLE.ORG)",
        "Exceptions.wql:4: repeat: repeats line 2",
        "Exceptions.wql:6: shadowed: covered whole "
        "by line 5",
        "Exceptions.wql:7: covers nothing", "Exceptions.wql:8: covers nothing",
        "Exceptions.wql:9: no \"=\"", "12 lines, 8 entries, 1 comments, 0 blank; 6 problems"})
    EXPECT_NE(r.out.find(says), std::string::npos) << says << "\n" << r.out;
  for (const char* fine : {":2:", ":5:", ":10:", ":11:", ":12:"})
    EXPECT_EQ(r.out.find(fine), std::string::npos) << fine << "\n" << r.out;
  // Known by its file name too.
  const std::string dir = platform::ProgramDirectory() + "wqltool_test_check_dir";
  ASSERT_TRUE(platform::CreateDirectories(dir).ok());
  const std::string file = dir + platform::PathSeparator() + "Exceptions.wql";
  ASSERT_TRUE(platform::WriteWholeFile(
                  file, EncipherListBytes("// none yet\nA=a.example\n", kDefaultListKeyHex))
                  .ok());
  const Result named = RunTool({"check", file});
  EXPECT_EQ(named.code, 0) << named.out << named.err;
  EXPECT_NE(named.out.find("2 lines, 1 entries, 1 comments, 0 blank; 0 problems"),
            std::string::npos)
      << named.out;
  std::filesystem::remove_all(dir);
}

TEST_F(WqlToolFiles, CheckCannotReadGivesTwo) {
  const std::string plainFile = Path("Domains.wql");
  ASSERT_TRUE(platform::WriteWholeFile(plainFile, std::string(200, '\x01')).ok());
  for (const std::string& file : {Path("GoodBanks.wql"), plainFile}) {
    const Result r = RunTool({"check", file});
    EXPECT_EQ(r.code, 2) << file;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("wqltool: ", 0), 0u);
  }
}

// The progress line: drawn only when enabled and past the delay, redrawn in place, ended with
// the final count; the figures as a person reads them.
TEST(Progress, DrawsOnlyWhenEnabledAndEndsTheLine) {
  EXPECT_EQ(Progress::Line("wqltool check", "lines", 250, 1000, 500),
            "wqltool check: 250 of 1000 (25%) lines, 500 lines/s");
  EXPECT_EQ(Progress::Line("qlcheck query", "bytes", 3000000, std::nullopt, 2000),
            "qlcheck query: 3.0 MB, 1.5 MB/s");
  std::ostringstream shown, hidden, early;
  {
    Progress on(shown, "run", "lines", 10, true, {0, 0});
    Progress off(hidden, "run", "lines", 10, false, {0, 0});
    Progress waiting(early, "run", "lines", 10, true, {60000, 0});
    for (int i = 0; i < 10; ++i) {
      on.Add();
      off.Add();
      waiting.Add();
    }
    EXPECT_TRUE(on.Drawn());
    EXPECT_FALSE(waiting.Drawn());
  }
  EXPECT_EQ(shown.str().rfind("\rrun: 1 of 10 (10%) lines", 0), 0u) << shown.str();
  EXPECT_NE(shown.str().find("\rrun: 10 of 10 (100%) lines"), std::string::npos);
  EXPECT_EQ(shown.str().back(), '\n');
  EXPECT_EQ(hidden.str(), "");
  EXPECT_EQ(early.str(), "");
}

// The built program itself, as a subprocess: the only part the in-process runs cannot show is
// main's handling of the arguments, the exit code and the binary standard streams.
void AppendQuoted(std::string& line, const std::string& s) {
  line += '"';
  line += s;
  line += '"';
}

int RunProgram(const std::vector<std::string>& args) {
  std::string line;
#ifdef _WIN32
  line += '"';  // cmd.exe strips the outer quotes of the whole line
  AppendQuoted(line, std::string(QL_BINARY_DIR) + "/bin/wqltool.exe");
#else
  AppendQuoted(line, std::string(QL_BINARY_DIR) + "/bin/wqltool");
#endif
  for (const auto& a : args) {
    line += ' ';
    AppendQuoted(line, a);
  }
#ifdef _WIN32
  line += '"';
#endif
  return std::system(line.c_str());
}

TEST_F(WqlToolFiles, BuiltProgramRoundTrips) {
  const std::string plain = Path("p.txt"), wql = Path("p.wql"), back = Path("p.back");
  ASSERT_TRUE(platform::WriteWholeFile(plain, kPlain).ok());
  ASSERT_EQ(RunProgram({"encrypt", plain, wql}), 0);
  ASSERT_EQ(RunProgram({"decrypt", wql, back}), 0);
  EXPECT_EQ(platform::ReadWholeFile(back).value(), kPlain);
  EXPECT_NE(RunProgram({"decrypt", Path("absent.wql"), back}), 0);
}

#ifdef QL_SAMPLE_LISTS_BUILT
// The build enciphers the sample lists into bin/Includes; they must decipher to the sources.
TEST(SampleLists, IncludesDecipherToTheirSources) {
  for (const char* name : {"Cookies", "Domains", "URL-Blacklist", "GoodBanks"}) {
    SCOPED_TRACE(name);
    const auto wql =
        platform::ReadWholeFile(std::string(QL_BINARY_DIR) + "/bin/Includes/" + name + ".wql");
    const auto txt = platform::ReadWholeFile(std::string(QL_SOURCE_DIR) + "/data/" + name + ".txt");
    ASSERT_TRUE(wql.has_value());
    ASSERT_TRUE(txt.has_value());
    EXPECT_EQ(DecipherListBytes(*wql, kDefaultListKeyHex), *txt);
  }
}

// A loaded GoodBanks list replaces the built-in brand table: the shipped one holds every
// built-in row, so that shipping it never weakens what the analysis knows.
TEST(SampleLists, ShippedBrandListKeepsEveryBuiltInRow) {
  const auto txt = platform::ReadWholeFile(std::string(QL_SOURCE_DIR) + "/data/GoodBanks.txt");
  ASSERT_TRUE(txt.has_value());
  std::vector<std::string> shipped;
  ForEachListTextLine(*txt, [&](std::string_view line) { shipped.emplace_back(line); });
  std::vector<std::string> builtIn;
  AddDefaultBrandDomains(builtIn);
  ASSERT_FALSE(builtIn.empty());
  for (const std::string& row : builtIn)
    EXPECT_TRUE(std::find(shipped.begin(), shipped.end(), row) != shipped.end())
        << "data/GoodBanks.txt lacks the built-in row " << row;

  // The engine over the sample Includes of the build, as the service runs with them.
  WebAddressTestSettings settings;
  settings.baseDir = std::string(QL_BINARY_DIR) + "/bin/";
  settings.countDetections = false;
  settings.watchLists = false;
  TWebAddressTest engine(settings);
  ASSERT_FALSE(engine.Lists(TDetectionKind::dkBankHijack).empty());
  for (const char* url : {"http://ebay.co.uk.evil.test/", "http://paypal.com.evil.test/",
                          "http://volksbank.de.evil.test/"}) {
    std::string text;
    EXPECT_EQ(engine.TestAddress(std::string("url=") + url, text), 200) << url;
    EXPECT_EQ(text, "product=Possible URL Spoofing (Subdomain)\r\nphishing=1") << url;
  }
  std::string text;
  EXPECT_EQ(engine.TestAddress("url=http://www.ebay.co.uk/", text), 204) << text;
}
#endif

}  // namespace
}  // namespace ql
