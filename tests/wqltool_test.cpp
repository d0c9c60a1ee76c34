#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/ListCipher.h"
#include "feeds/ListImport.h"
#include "platform/Files.h"
#include "tools/Progress.h"
#include "tools/WqlTool.h"
#include "webtest/qorvWebTestLists.h"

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

// Each source format, recognised by itself, gives the domains in source order, repeats dropped
// and unreadable lines counted with their line numbers.
TEST_F(WqlToolFiles, ImportReadsEachFormat) {
  struct Case {
    const char* name;
    std::string source;
    std::string kind;
    std::string expected;
    std::size_t unreadable;
    const char* alsoSays = "";
  } cases[] = {
      {"hosts",
       "# hosts\n127.0.0.1 localhost\n::1 ip6-localhost\n0.0.0.0 ads.example.com  # ad server\n"
       "0.0.0.0 Tracker.example.net track2.example.net\n0.0.0.0 ADS.example.com\nads.bad\n",
       "domains", "ads.example.com=Ads\r\ntracker.example.net=Ads\r\ntrack2.example.net=Ads\r\n",
       1},
      {"domains", "\xEF\xBB\xBF# list\r\nsub.example.org\r\n*.wild.example\r\nnodot\r\n\r\n",
       "cookies", "sub.example.org=Ads\r\nwild.example=Ads\r\n", 1},
      {"adblock",
       "[Adblock Plus 2.0]\n! comment\n||ads.example^\n||img.example^$image,third-party\n"
       "@@||good.example^\n||x.example^$domain=a.example\nexample.com##.banner\n",
       "domains", "ads.example=Ads\r\nimg.example=Ads\r\n", 0, "3 rules the service cannot follow"},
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
       "3 rules for the Domains list, 1 rules the service cannot follow"},
      {"urls",
       "# urls\nhttp://phish.example/login?a=b#frag\nhttps://Shop.example/\nftp://x y\n"
       "phish.example/login?a=b\n",
       "urls", "Ads=phish.example/login?a=b\r\nAds=Shop.example/\r\n", 1},
      {"urls into domains", "http://phish.example/login\nhttps://user@Other.example:8080/\n",
       "domains", "phish.example=Ads\r\nother.example=Ads\r\n", 0},
      // Exceptions take hosts and addresses alike, as "label=value" lines.
      {"hosts into exceptions", "0.0.0.0 intranet.example.org\n", "exceptions",
       "Ads=intranet.example.org\r\n", 0},
      {"urls into exceptions", "https://docs.example.org/public/\nhttp://intranet.example.org\n",
       "exceptions", "Ads=docs.example.org/public/\r\nAds=intranet.example.org\r\n", 0},
      {"adblock into exceptions", "[Adblock Plus 2.0]\n||host.example^\n||path.example/x/^\n",
       "exceptions", "Ads=host.example\r\nAds=path.example/x/\r\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = Path("src.txt"), wql = Path("out.wql");
    ASSERT_TRUE(platform::WriteWholeFile(src, c.source).ok());
    const Result r = RunTool({"import", "--kind", c.kind, "--product", "Ads", wql, src});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Plain(wql), c.expected);
    EXPECT_NE(r.err.find(std::to_string(c.unreadable) + " unreadable lines"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(c.alsoSays), std::string::npos) << r.err;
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
       {": adblock, 2438 entries, 0 duplicates, 0 unreadable lines, 398 rules for the "
        "URL-Blacklist list, 453 rules the service cannot follow"},
       {"google-analytics.com=P"}},
      {"easyprivacy.txt",
       "urls",
       "adblock",
       {": adblock, 398 entries, 0 duplicates, 0 unreadable lines, 2438 rules for the Domains "
        "list, 453 rules the service cannot follow"},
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
       {": adblock, 1300 entries, 0 duplicates, 0 unreadable lines, 1200 rules for the Domains "
        "list"},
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
#endif

}  // namespace
}  // namespace ql
