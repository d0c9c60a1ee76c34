// The list feeds: the feeds file, signatures, and the update's decisions over a fetcher that
// answers from a table, and over the real fetcher on file:// addresses (over HTTP against nginx
// and scripted servers: tests/integration/feeds_test.py).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/ListCipher.h"
#include "feeds/FeedSignature.h"
#include "feeds/FeedUpdate.h"
#include "feeds/FeedsFile.h"
#include "platform/FileLock.h"
#include "platform/Files.h"
#include "platform/HttpFetch.h"
#include "webtest/WebAddressTest.h"

namespace ql {
namespace {

const std::string kKeyHex(64, 'a');

// ---------------------------------------------------------------------------------------------
// the feeds file

TEST(FeedsFile, ReadsFeedsInOrder) {
  const FeedsFileResult r = ParseFeedsFile(
      "\xEF\xBB\xBF# feeds\r\n; another comment\n\n[ads]\nlist = Domains\nformat = hosts\n"
      "url = https://lists.example/hosts.txt\nproduct = Ad Server\nkey = " +
      kKeyHex +
      "\n\n[ mixed ]\nLIST = Cookies, URL-Blacklist\nurl=http://x.example/f\nproduct=A=B\n"
      "[enc]\nlist = urls\nformat = wql\nurl = file:///srv/URL-Blacklist.wql\n");
  // "A=B" is no product name: that feed is refused with one message, the others are read.
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_NE(r.errors[0].find("line 14: the product name holds"), std::string::npos) << r.errors[0];
  ASSERT_EQ(r.feeds.size(), 2u);
  const Feed& ads = r.feeds[0];
  EXPECT_EQ(ads.name, "ads");
  EXPECT_EQ(ads.line, 4u);
  EXPECT_TRUE(ads.Feeds(FeedList::Domains));
  EXPECT_FALSE(ads.Feeds(FeedList::Cookies));
  EXPECT_EQ(ads.format.source, SourceFormat::Hosts);
  EXPECT_EQ(ads.url, "https://lists.example/hosts.txt");
  EXPECT_EQ(ads.product, "Ad Server");
  ASSERT_TRUE(ads.key.has_value());
  EXPECT_EQ((*ads.key)[0], 0xAA);
  const Feed& enc = r.feeds[1];
  EXPECT_TRUE(enc.format.wql);
  EXPECT_TRUE(enc.Feeds(FeedList::UrlBlacklist));
}

TEST(FeedsFile, SaysWhatIsWrong) {
  const std::string good = "list = Domains\nurl = http://a.example/l\nproduct = P\n";
  struct Case {
    std::string text;
    const char* says;
  } cases[] = {
      {"list = Domains\n", "before the first"},
      {"[a]\n" + good + "[A]\n" + good, "is taken by line 1"},
      {"[../etc]\n" + good, "feed name"},
      {"[a b]\n" + good, "feed name"},
      {"[" + std::string(65, 'n') + "]\n" + good, "feed name"},
      {"[a\n", "ends with \"]\""},
      {"[a]\nlist = Domains\nlist = Cookies\nurl = http://a.example/\nproduct = P\n",
       "given twice"},
      {"[a]\nlist = Hosts\nurl = http://a.example/\nproduct = P\n", "unknown list 'Hosts'"},
      {"[a]\nlist = Cookies Domains\nurl = http://a.example/\nproduct = P\n", "name one of"},
      {"[a]\nlist = Domains Exceptions\nurl = http://a.example/\nproduct = P\n", "fed alone"},
      {"[a]\nlist = Domains\nformat = csv\nurl = http://a.example/\nproduct = P\n",
       "unknown format"},
      {"[a]\nlist = Domains\nurl = ftp://a.example/\nproduct = P\n", "must begin with"},
      {"[a]\nlist = Domains\nurl = http://a.example/x y\nproduct = P\n", "blanks"},
      {"[a]\nlist = Domains\nurl = http://a.example/\n", "no product"},
      {"[a]\nlist = Domains\nproduct = P\n", "no url"},
      {"[a]\nurl = http://a.example/\nproduct = P\n", "no list"},
      {"[a]\n" + good + "key = abc\n", "64 hexadecimal"},
      {"[a]\n" + good + "key = " + std::string(63, 'a') + "g\n", "64 hexadecimal"},
      {"[a]\n" + good + "colour = red\n", "unknown setting"},
      {"[a]\n" + good + "just words\n", "setting = value"},
      {"[a]\nlist = Domains Domains URL-Blacklist\nformat = wql\nurl = http://a.example/\n",
       "exactly one list"},
      {"[a]\nlist = Domains\nformat = wql\nurl = http://a.example/\nproduct = P\n", "drop product"},
      {std::string(kMaxFeedsFileBytes + 1, '#'), "larger than"},
  };
  for (const Case& c : cases) {
    const FeedsFileResult r = ParseFeedsFile(c.text);
    ASSERT_FALSE(r.errors.empty()) << c.says;
    EXPECT_NE(r.errors[0].find(c.says), std::string::npos) << r.errors[0];
  }
}

// The annotated example of the manual is a feeds file that works as written: its notes after
// values are comments.
TEST(FeedsFile, ReadsTheManualsExample) {
  const auto manual = platform::ReadWholeFile(QL_SOURCE_DIR "/docs/manual.md");
  ASSERT_TRUE(manual.has_value());
  const std::size_t section = manual->find("\n## List feeds\n");
  ASSERT_NE(section, std::string::npos);
  const std::size_t start = manual->find("```ini\n", section);
  ASSERT_NE(start, std::string::npos);
  const std::size_t end = manual->find("```\n", start + 7);
  ASSERT_NE(end, std::string::npos);
  const FeedsFileResult r = ParseFeedsFile(manual->substr(start + 7, end - start - 7));
  ASSERT_TRUE(r.errors.empty()) << r.errors[0];
  ASSERT_EQ(r.feeds.size(), 1u);
  const Feed& f = r.feeds[0];
  EXPECT_EQ(f.name, "hosts");
  EXPECT_TRUE(f.Feeds(FeedList::Domains));
  EXPECT_EQ(f.format.source, SourceFormat::Hosts);
  EXPECT_EQ(f.url, "https://lists.example.org/hosts.txt");
  EXPECT_EQ(f.product, "Ad Server");
  EXPECT_TRUE(f.key.has_value());
}

// A "#" or ";" after a blank begins a comment; one inside a word does not. A bad line is one
// message: what follows it in its section, or outside any good section, says nothing more.
TEST(FeedsFile, CommentsAfterValuesAndOneMessagePerBadLine) {
  const FeedsFileResult good = ParseFeedsFile(
      "[a]   ; the first\nlist = Domains\t# hosts\nurl = http://h.example/l#part  # note\n"
      "product = Ads;Trackers ; more\n");
  ASSERT_TRUE(good.errors.empty()) << good.errors[0];
  EXPECT_EQ(good.feeds[0].url, "http://h.example/l#part");
  EXPECT_EQ(good.feeds[0].product, "Ads;Trackers");

  const std::string rest = "list = Domains\nurl = http://a.example/\nproduct = P\n";
  struct Case {
    std::string text;
    const char* says;
  } cases[] = {
      {"[a b]\n" + rest + "[c]\n" + rest, "line 1: the feed name"},
      {"[a\n" + rest, "line 1: a section name ends"},
      {rest + "[c]\n" + rest, "line 1: a setting before the first"},
      {"[a]\nlist = Hosts\nurl = http://a.example/\nproduct = P\n", "line 2: unknown list"},
      {"[a]\nlist = Domains\nformat = csv\nurl = http://a.example/\n", "line 3: unknown format"},
      {"[a]\nlist = Domains\nurl = http://a.example/\nproduct = " + std::string(257, 'p') + "\n",
       "line 4: the product name is 257 bytes long, more than the limit of 256 (--max-product)"},
  };
  for (const Case& c : cases) {
    const FeedsFileResult r = ParseFeedsFile(c.text);
    ASSERT_EQ(r.errors.size(), 1u) << c.says << ": " << ::testing::PrintToString(r.errors);
    EXPECT_NE(r.errors[0].find(c.says), std::string::npos) << r.errors[0];
  }
  EXPECT_TRUE(ParseFeedsFile("[a]\n" + rest, 1).errors.size() == 0);
  EXPECT_FALSE(ParseFeedsFile("[a]\nlist = Domains\nurl = http://a.example/\nproduct = PP\n", 1)
                   .errors.empty());
}

// ---------------------------------------------------------------------------------------------
// signatures

TEST(FeedSignature, SignsAndVerifiesTheExactBytes) {
  const auto pair = MakeSigningKeyPair();
  ASSERT_TRUE(pair.has_value());
  const auto key = KeyFromHex(pair->publicHex);
  ASSERT_TRUE(key.has_value());
  const std::string list = "0.0.0.0 ads.example\n";
  platform::Status problem;
  const auto sig = SignDetached(list, pair->secretText, &problem);
  ASSERT_TRUE(sig.has_value()) << problem.message();
  EXPECT_EQ(*sig, sig->substr(0, 128) + "\n" + pair->publicHex + "\n");
  EXPECT_TRUE(VerifyDetached(list, *sig, *key));
  EXPECT_TRUE(VerifyDetached(list, "  " + sig->substr(0, 128) + "\r\n", *key));
  std::string raw;
  for (std::size_t i = 0; i < 128; i += 2)
    raw += static_cast<char>(std::stoi(sig->substr(i, 2), nullptr, 16));
  EXPECT_TRUE(VerifyDetached(list, raw, *key));

  const auto other = MakeSigningKeyPair();
  const std::string flipped = std::string(1, (*sig)[0] == '0' ? '1' : '0') + sig->substr(1);
  EXPECT_FALSE(VerifyDetached(list + " ", *sig, *key));                       // one byte more
  EXPECT_FALSE(VerifyDetached(list.substr(0, list.size() - 1), *sig, *key));  // one byte less
  EXPECT_FALSE(VerifyDetached(list, flipped, *key));
  EXPECT_FALSE(VerifyDetached(list, *sig, *KeyFromHex(other->publicHex)));
  EXPECT_FALSE(VerifyDetached(list, "", *key));
  EXPECT_FALSE(VerifyDetached(list, "<html>not found</html>", *key));
  EXPECT_FALSE(SignDetached(list, "not a key", &problem).has_value());
  EXPECT_NE(problem.message().find("secret key"), std::string::npos);
}

// A signature file tells a list changed after signing from a list signed with another key,
// and both from a file that is no signature; files without the signer's line still verify.
TEST(FeedSignature, TellsWhyASignatureFails) {
  const auto pair = MakeSigningKeyPair();
  const auto other = MakeSigningKeyPair();
  ASSERT_TRUE(pair && other);
  const auto key = *KeyFromHex(pair->publicHex);
  const std::string list = "a.example\n";
  const std::string sig = *SignDetached(list, pair->secretText, nullptr);
  const std::string byOther = *SignDetached(list, other->secretText, nullptr);
  const std::string oldStyle = sig.substr(0, 129);
  struct Case {
    std::string bytes, signature;
    SignatureCheck check;
  } cases[] = {
      {list, sig, SignatureCheck::Valid},
      {list, oldStyle, SignatureCheck::Valid},
      {list + "b.example\n", sig, SignatureCheck::NoMatch},
      {list + "b.example\n", oldStyle, SignatureCheck::NoMatch},
      {list, byOther, SignatureCheck::OtherKey},
      {list, byOther.substr(0, 129), SignatureCheck::NoMatch},  // the key is not named
      {list, "<html>404</html>", SignatureCheck::Malformed},
      {list, sig.substr(0, 128) + " 12ab\n", SignatureCheck::Malformed},
      {list, "", SignatureCheck::Malformed},
  };
  for (const Case& c : cases) {
    std::string signer;
    EXPECT_EQ(CheckDetached(c.bytes, c.signature, key, &signer), c.check) << c.signature;
    if (c.check == SignatureCheck::OtherKey) {
      EXPECT_EQ(signer, other->publicHex);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// the update

class TableFetcher : public platform::HttpFetcher {
 public:
  std::map<std::string, std::string> bodies;  // url -> a 200 answer's body
  std::map<std::string, long> codes;          // url -> another status
  bool withEtags = true;                      // answers carry an ETag, else a Last-Modified
  std::vector<platform::HttpFetchRequest> requests;
  platform::HttpFetchResult Fetch(const platform::HttpFetchRequest& request) override {
    requests.push_back(request);
    platform::HttpFetchResult r;
    if (const auto c = codes.find(request.url); c != codes.end()) {
      r.httpCode = c->second;
      return r;
    }
    const auto b = bodies.find(request.url);
    if (b == bodies.end()) {
      r.status = platform::Status::Error("could not connect");
      return r;
    }
    r.httpCode = 200;
    r.body = b->second;
    if (withEtags)
      r.etag = "\"" + std::to_string(b->second.size()) + "\"";
    else
      r.modifiedTime = 1000000000 + static_cast<std::int64_t>(b->second.size());
    r.dateTime = 1500000000;  // long after: a Last-Modified that may be sent back
    r.notModified = withEtags ? request.etag == r.etag : request.modifiedTime == r.modifiedTime;
    if (r.notModified) {
      r.httpCode = 304;
      r.body.clear();
    }
    return r;
  }
};

class FeedUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::ProgramDirectory() + "feeds_test_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir_);
    settings_.includesDir = dir_ + "/Includes";
    settings_.stateDir = dir_ + "/state";
    settings_.keyText = *ListKeyTextFromHex(kDefaultListKeyHex);
    ASSERT_TRUE(platform::CreateDirectories(settings_.includesDir).ok());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  int Update(const std::string& feedsText) {
    const FeedsFileResult parsed = ParseFeedsFile(feedsText);
    EXPECT_TRUE(parsed.errors.empty()) << parsed.errors[0];
    std::ostringstream err;
    const int code = UpdateFeeds(parsed.feeds, settings_, fetcher_, err);
    said_ = err.str();
    return code;
  }
  std::string List(const std::string& name) {
    const auto bytes = platform::ReadWholeFile(settings_.includesDir + "/" + name + ".wql");
    return bytes ? DecipherListBytes(*bytes, settings_.keyText) : std::string("(none)");
  }

  std::string dir_;
  FeedUpdateSettings settings_;
  TableFetcher fetcher_;
  std::string said_;
};

const char* const kTwoFeeds =
    "[first]\nlist = Domains\nformat = domains\nurl = http://h/one\nproduct = One\n"
    "[second]\nlist = Domains URL-Blacklist\nformat = adblock\nurl = http://h/two\n"
    "product = Two\n";

// Feeds merge into a list in the order of the file, repeats dropped, each entry naming its own
// feed's product; a source with host and path rules feeds both lists.
TEST_F(FeedUpdateTest, MergesFeedsInFileOrder) {
  fetcher_.bodies["http://h/one"] = "b.example\na.example\n";
  fetcher_.bodies["http://h/two"] = "||c.example^\n||A.example^\n||d.example/x.js^\n";
  EXPECT_EQ(Update(kTwoFeeds), kUpdateAllFine) << said_;
  EXPECT_EQ(List("Domains"), "b.example=One\r\na.example=One\r\nc.example=Two\r\n");
  EXPECT_EQ(List("URL-Blacklist"), "Two=d.example/x.js\r\n");
  EXPECT_NE(said_.find("wqltool: list Domains: installed 3 entries"), std::string::npos) << said_;

  // Unchanged: conditional requests, and no list written again.
  const auto before = platform::QueryFileStatus(settings_.includesDir + "/Domains.wql");
  fetcher_.requests.clear();
  EXPECT_EQ(Update(kTwoFeeds), kUpdateAllFine) << said_;
  ASSERT_EQ(fetcher_.requests.size(), 2u);
  EXPECT_FALSE(fetcher_.requests[0].etag.empty());
  EXPECT_NE(said_.find("list Domains: unchanged"), std::string::npos) << said_;
  EXPECT_TRUE(platform::QueryFileStatus(settings_.includesDir + "/Domains.wql").SameFileAs(before));

  // The first feed fails: the list is built again from its last good copy and the second's new
  // one, and the exit status says that a feed kept its old copy.
  fetcher_.codes["http://h/one"] = 500;
  fetcher_.bodies["http://h/two"] = "||e.example^\n||c.example^\n";
  EXPECT_EQ(Update(kTwoFeeds), kUpdateSomeKept) << said_;
  EXPECT_NE(said_.find("feed first: fetch failed: HTTP status 500; its last good copy is kept"),
            std::string::npos)
      << said_;
  EXPECT_EQ(List("Domains"),
            "b.example=One\r\na.example=One\r\ne.example=Two\r\nc.example=Two\r\n");

  // Nothing can be fetched: status 2, the lists as they were.
  fetcher_.bodies.clear();
  EXPECT_EQ(Update(kTwoFeeds), kUpdateNothingDone) << said_;
  EXPECT_EQ(List("Domains"),
            "b.example=One\r\na.example=One\r\ne.example=Two\r\nc.example=Two\r\n");
}

// A list that would lose more than the share allowed is refused; --force installs it. A feed
// that shrinks so is refused first, keeping its last good copy.
TEST_F(FeedUpdateTest, RefusesWhatShrinksTooMuch) {
  const std::string feeds =
      "[big]\nlist = Domains\nformat = domains\nurl = http://h/big\nproduct = P\n";
  std::string ten, one = "x0.example\n";
  for (int i = 0; i < 10; ++i) ten += "x" + std::to_string(i) + ".example\n";
  fetcher_.bodies["http://h/big"] = ten;
  ASSERT_EQ(Update(feeds), kUpdateAllFine) << said_;
  fetcher_.bodies["http://h/big"] = one;
  EXPECT_EQ(Update(feeds), kUpdateNothingDone) << said_;
  EXPECT_NE(said_.find("refused: it shrank from 10 to 1 entries"), std::string::npos) << said_;
  EXPECT_NE(List("Domains").find("x9.example=P"), std::string::npos);

  // The list itself against what is installed: written by hand to 10 entries, fed with 4.
  settings_.maxShrinkPercent = 50;
  fetcher_.bodies["http://h/big"] = "x0.example\nx1.example\nx2.example\nx3.example\n";
  settings_.force = true;  // the feed is taken ...
  ASSERT_EQ(Update(feeds), kUpdateAllFine) << said_;
  settings_.force = false;
  ASSERT_TRUE(platform::WriteFileAtomically(
                  settings_.includesDir + "/Domains.wql",
                  EncipherListBytes("a=P\nb=P\nc=P\nd=P\ne=P\nf=P\ng=P\nh=P\ni=P\nj=P\n",
                                    settings_.keyText))
                  .ok());
  fetcher_.bodies["http://h/big"] = "x0.example\nx1.example\nx2.example\nx40.example\n";
  EXPECT_EQ(Update(feeds), kUpdateSomeKept) << said_;
  EXPECT_NE(said_.find("list Domains: refused: it would shrink from 10 to 4 entries"),
            std::string::npos)
      << said_;
  EXPECT_EQ(List("Domains").substr(0, 4), "a=P\n");
  settings_.force = true;
  EXPECT_EQ(Update(feeds), kUpdateAllFine) << said_;
  EXPECT_EQ(List("Domains"), "x0.example=P\r\nx1.example=P\r\nx2.example=P\r\nx40.example=P\r\n");
}

// A signed feed whose signature cannot be fetched keeps its last good copy, and what is said
// names the address without the password written into it.
TEST_F(FeedUpdateTest, AMissingSignatureIsSaidWithoutTheAddressPassword) {
  const auto pair = MakeSigningKeyPair();
  ASSERT_TRUE(pair.has_value());
  const std::string url = "http://reader:s3cret@h/signed";
  const std::string feeds = "[signed]\nlist = Domains\nformat = domains\nurl = " + url +
                            "\nproduct = P\nkey = " + pair->publicHex + "\n";
  fetcher_.bodies[url] = "a.example\n";
  fetcher_.codes[url + ".sig"] = 404;
  EXPECT_EQ(Update(feeds), kUpdateNothingDone) << said_;
  EXPECT_NE(said_.find("HTTP status 404 for http://***@h/signed.sig"), std::string::npos) << said_;
  EXPECT_EQ(said_.find("s3cret"), std::string::npos) << said_;
}

// Two updates on one state folder: the second does nothing and says why.
TEST_F(FeedUpdateTest, OneUpdateAtATime) {
  ASSERT_TRUE(platform::CreateDirectories(settings_.stateDir).ok());
  platform::Status status;
  const auto held = platform::FileLock::TryAcquire(settings_.stateDir + "/update.lock", &status);
  ASSERT_TRUE(held) << status.message();
  fetcher_.bodies["http://h/one"] = "a.example\n";
  const std::string feeds =
      "[one]\nlist = Domains\nformat = domains\nurl = http://h/one\nproduct = P\n";
  EXPECT_EQ(Update(feeds), kUpdateNothingDone);
  EXPECT_NE(said_.find("another update is at work"), std::string::npos) << said_;
  EXPECT_TRUE(fetcher_.requests.empty());
}

// A list file already enciphered feeds its list with its own products; one deciphering to
// bytes that are no text (another key) is refused.
TEST_F(FeedUpdateTest, TakesEncipheredListsWithTheirOwnProducts) {
  const std::string feeds = "[enc]\nlist = URL-Blacklist\nformat = wql\nurl = http://h/u.wql\n";
  fetcher_.bodies["http://h/u.wql"] = EncipherListBytes(
      "// c\r\nBank=evil.example/login\r\nShop=shop.example/\r\n", settings_.keyText);
  ASSERT_EQ(Update(feeds), kUpdateAllFine) << said_;
  EXPECT_EQ(List("URL-Blacklist"), "Bank=evil.example/login\r\nShop=shop.example/\r\n");
  fetcher_.bodies["http://h/u.wql"] =
      EncipherListBytes("Bank=evil.example/login\r\n", std::string(80, 'c'));
  EXPECT_EQ(Update(feeds), kUpdateNothingDone) << said_;
  EXPECT_NE(said_.find("does not decipher"), std::string::npos) << said_;
}

// The exceptions are fed like the other lists: hosts and addresses from published sources or a
// list file, installed where the service takes them, and what they name is then let through.
TEST_F(FeedUpdateTest, FeedsTheExceptionsList) {
  const std::string feeds =
      "[ours]\nlist = Exceptions\nformat = urls\nurl = http://h/ours.txt\nproduct = Our Sites\n"
      "[theirs]\nlist = exceptions\nformat = wql\nurl = http://h/theirs.wql\n";
  fetcher_.bodies["http://h/ours.txt"] =
      "# sites of "
      "ours\nhttps://intranet.example.org/\nhttps://docs.example.org/public/guide.html\n";
  fetcher_.bodies["http://h/theirs.wql"] =
      EncipherListBytes("// partner\r\nPartner=partner.example.net\r\n", settings_.keyText);
  ASSERT_EQ(Update(feeds), kUpdateAllFine) << said_;
  EXPECT_EQ(List("Exceptions"),
            "Our Sites=intranet.example.org\r\nOur Sites=docs.example.org/public/guide.html\r\n"
            "Partner=partner.example.net\r\n");
  EXPECT_NE(said_.find("wqltool: list Exceptions: installed 3 entries"), std::string::npos)
      << said_;
  WebAddressTestSettings s;
  s.baseDir = dir_ + "/";
  s.countDetections = false;
  TWebAddressTest engine(s);
  for (const char* query : {"url=http://www.intranet.example.org/", "domain=partner.example.net",
                            "url=https://docs.example.org/public/guide.html?x=1"}) {
    const std::optional<ExceptionMatch> m = engine.ExceptionCovering(query);
    EXPECT_TRUE(m) << query;
  }
  EXPECT_FALSE(engine.ExceptionCovering("url=https://docs.example.org/public/other.html"));
}

// The validators sent: the ETag alone where the server gave one, the date only where it gave
// none; a copy and its record remember the key it was verified under.
TEST_F(FeedUpdateTest, SendsTheEtagAloneOrTheDate) {
  const std::string feeds =
      "[one]\nlist = Domains\nformat = domains\nurl = http://h/one\nproduct = P\n";
  fetcher_.bodies["http://h/one"] = "a.example\n";
  for (const bool etags : {true, false}) {
    std::filesystem::remove_all(settings_.stateDir);
    fetcher_.withEtags = etags;
    ASSERT_EQ(Update(feeds), kUpdateAllFine) << said_;
    fetcher_.requests.clear();
    ASSERT_EQ(Update(feeds), kUpdateAllFine) << said_;
    EXPECT_NE(said_.find("unchanged (not modified since the last fetch)"), std::string::npos);
    ASSERT_EQ(fetcher_.requests.size(), 1u);
    EXPECT_EQ(fetcher_.requests[0].etag.empty(), !etags);
    EXPECT_EQ(fetcher_.requests[0].modifiedTime.has_value(), !etags);
  }
}

// A server that answers 304 to any validator sent, whatever the body now is (as a server that
// compares dates does, when a body changed within the second of its date): what the test sets
// in `answer` comes with every answer.
class TrustingFetcher : public platform::HttpFetcher {
 public:
  std::string body;
  platform::HttpFetchResult answer;
  std::vector<platform::HttpFetchRequest> requests;
  platform::HttpFetchResult Fetch(const platform::HttpFetchRequest& request) override {
    requests.push_back(request);
    platform::HttpFetchResult r = answer;
    r.notModified = !request.etag.empty() || request.modifiedTime.has_value();
    r.httpCode = r.notModified ? 304 : 200;
    if (!r.notModified) r.body = body;
    return r;
  }
};

// Only validators that tell two bodies apart are sent back: a Last-Modified at least a second
// older than the answer's Date, a strong ETag unless beside a weaker date, a weak ETag beside
// such a date. Otherwise the feed is fetched whole and its digest decides, so a body changed
// within the second of its date is taken, and the same bytes again are still "unchanged".
TEST_F(FeedUpdateTest, SendsBackOnlyValidatorsThatTellBodiesApart) {
  const std::string feeds =
      "[one]\nlist = Domains\nformat = domains\nurl = http://h/one\nproduct = P\n";
  constexpr std::int64_t kT = 1700000000;
  using Time = std::optional<std::int64_t>;
  struct Case {
    const char* what;
    std::string etag;
    Time modified, date;
    std::string sentEtag;  // on the next request
    Time sentModified;
  } cases[] = {
      {"a date a second before the answer's", "", kT - 1, kT, "", kT - 1},
      {"a date within the second of the answer's", "", kT, kT, "", std::nullopt},
      {"a date after the answer's", "", kT + 3600, kT, "", std::nullopt},
      {"a date and no Date", "", kT - 3600, std::nullopt, "", std::nullopt},
      {"a strong ETag beside a strong date", "\"v1\"", kT - 1, kT, "\"v1\"", std::nullopt},
      {"a strong ETag without a Last-Modified", "\"v1\"", std::nullopt, std::nullopt, "\"v1\"",
       std::nullopt},
      // Made, as nginx makes it, of the time and size: as blind as the date.
      {"a strong ETag beside a weak date", "\"v1\"", kT, kT, "", std::nullopt},
      {"a strong ETag beside a date and no Date", "\"v1\"", kT - 3600, std::nullopt, "",
       std::nullopt},
      {"a weak ETag beside a strong date", "W/\"v1\"", kT - 1, kT, "W/\"v1\"", std::nullopt},
      {"a weak ETag beside a weak date", "W/\"v1\"", kT, kT, "", std::nullopt},
      {"a weak ETag alone", "W/\"v1\"", std::nullopt, kT, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(settings_.stateDir);
    TrustingFetcher fetcher;
    fetcher.answer.etag = c.etag;
    fetcher.answer.modifiedTime = c.modified;
    fetcher.answer.dateTime = c.date;
    const auto update = [&] {
      const FeedsFileResult parsed = ParseFeedsFile(feeds);
      std::ostringstream err;
      const int code = UpdateFeeds(parsed.feeds, settings_, fetcher, err);
      said_ = err.str();
      return code;
    };
    fetcher.body = "a.example\n";
    ASSERT_EQ(update(), kUpdateAllFine) << said_;
    // The body changes under the same validators.
    fetcher.body = "a.example\nb.example\n";
    ASSERT_EQ(update(), kUpdateAllFine) << said_;
    ASSERT_EQ(fetcher.requests.size(), 2u);
    EXPECT_EQ(fetcher.requests[1].etag, c.sentEtag);
    EXPECT_EQ(fetcher.requests[1].modifiedTime, c.sentModified);
    const bool trusted = !c.sentEtag.empty() || c.sentModified;
    if (trusted) {
      EXPECT_NE(said_.find("feed one: unchanged (not modified since the last fetch)"),
                std::string::npos)
          << said_;
      continue;
    }
    EXPECT_NE(said_.find("feed one: updated: 2 entries"), std::string::npos) << said_;
    EXPECT_EQ(List("Domains"), "a.example=P\r\nb.example=P\r\n");
    // The same bytes again: unchanged by their digest, nothing written.
    const auto before = platform::QueryFileStatus(settings_.includesDir + "/Domains.wql");
    ASSERT_EQ(update(), kUpdateAllFine) << said_;
    EXPECT_NE(said_.find("feed one: unchanged (the same bytes as the last good copy)"),
              std::string::npos)
        << said_;
    EXPECT_NE(said_.find("list Domains: unchanged"), std::string::npos) << said_;
    EXPECT_TRUE(
        platform::QueryFileStatus(settings_.includesDir + "/Domains.wql").SameFileAs(before));
  }
}

// A feed that gains a key (or whose key changes) is not served from a copy verified under no
// key or another one: it is fetched whole, without validators, and a copy not verified under
// the present key is left out of its list.
TEST_F(FeedUpdateTest, AKeyAddedOrChangedFetchesWholeAgain) {
  const auto pair = MakeSigningKeyPair();
  const auto other = MakeSigningKeyPair();
  ASSERT_TRUE(pair && other);
  const std::string base = "list = Domains\nformat = domains\nurl = http://h/";
  const std::string plain =
      "[kept]\n" + base + "kept\nproduct = K\n[one]\n" + base + "one\nproduct = P\n";
  fetcher_.bodies["http://h/kept"] = "kept.example\n";
  fetcher_.bodies["http://h/one"] = "a.example\n";
  ASSERT_EQ(Update(plain), kUpdateAllFine) << said_;
  settings_.maxShrinkPercent = 100;

  struct Step {
    const char* what;
    std::string publicHex;  // the feed's key
    std::string sigBody;    // the signature published, or none
    int code;
    const char* says;
    const char* list;
  } steps[] = {
      {"a key added, no signature published", pair->publicHex, "", kUpdateSomeKept,
       "its last copy was not verified under its key and is not used", "kept.example=K\r\n"},
      {"signed by another key", pair->publicHex,
       *SignDetached("a.example\n", other->secretText, nullptr), kUpdateSomeKept,
       "signed with another key", "kept.example=K\r\n"},
      {"signed by the key", pair->publicHex,
       *SignDetached("a.example\n", pair->secretText, nullptr), kUpdateAllFine,
       "feed one: updated: 1 entries", "kept.example=K\r\na.example=P\r\n"},
      {"the key changed", other->publicHex, *SignDetached("a.example\n", pair->secretText, nullptr),
       kUpdateSomeKept, "signed with another key", "kept.example=K\r\n"},
  };
  for (const Step& step : steps) {
    fetcher_.codes.erase("http://h/one.sig");
    fetcher_.bodies["http://h/one.sig"] = step.sigBody;
    if (step.sigBody.empty()) fetcher_.codes["http://h/one.sig"] = 404;
    fetcher_.requests.clear();
    EXPECT_EQ(Update(plain + "key = " + step.publicHex + "\n"), step.code) << step.what << said_;
    EXPECT_NE(said_.find(step.says), std::string::npos) << step.what << ": " << said_;
    EXPECT_EQ(List("Domains"), step.list) << step.what;
    // The feed's own request carried no validator.
    ASSERT_GE(fetcher_.requests.size(), 2u);
    EXPECT_TRUE(fetcher_.requests[1].etag.empty()) << step.what;
  }
}

// A feed left out of a build is counted as left out, and the next run that can read it puts
// its entries back, though nothing was fetched anew.
TEST_F(FeedUpdateTest, AFeedLeftOutComesBack) {
  const std::string feeds =
      "[clean]\nlist = Domains\nformat = domains\nurl = http://h/clean\nproduct = C\n"
      "[messy]\nlist = Domains\nformat = domains\nurl = http://h/messy\nproduct = M\n";
  fetcher_.bodies["http://h/clean"] = "c.example\n";
  fetcher_.bodies["http://h/messy"] = "m.example\nnot a domain\n";
  settings_.maxShrinkPercent = 100;
  ASSERT_EQ(Update(feeds), kUpdateAllFine) << said_;
  EXPECT_EQ(List("Domains"), "c.example=C\r\nm.example=M\r\n");

  fetcher_.bodies["http://h/clean"] = "c.example\nd.example\n";  // a change forces a build
  settings_.maxUnreadablePercent = 10;
  EXPECT_EQ(Update(feeds), kUpdateSomeKept) << said_;
  EXPECT_NE(said_.find("list Domains: feed messy left out"), std::string::npos) << said_;
  EXPECT_NE(said_.find("from 1 of 2 feeds"), std::string::npos) << said_;
  EXPECT_EQ(List("Domains"), "c.example=C\r\nd.example=C\r\n");

  settings_.maxUnreadablePercent = kDefaultMaxUnreadablePercent;
  EXPECT_EQ(Update(feeds), kUpdateAllFine) << said_;
  EXPECT_NE(said_.find("feed messy: unchanged"), std::string::npos) << said_;
  EXPECT_NE(said_.find("from 2 of 2 feeds"), std::string::npos) << said_;
  EXPECT_EQ(List("Domains"), "c.example=C\r\nd.example=C\r\nm.example=M\r\n");
}

// A wql feed is read with the shape of the list it feeds: lines of another list turned around
// are unreadable and count against --max-unreadable; an over-long product refuses the feed.
TEST_F(FeedUpdateTest, AWqlFeedOfTheWrongListIsRefused) {
  const std::string key = settings_.keyText;
  struct Case {
    const char* list;
    std::string text;
    int code;
    const char* says;
  } cases[] = {
      {"Domains", "Malware=www.malware.org/dl/x.exe\r\nBank=evil.example/login\r\n",
       kUpdateNothingDone,
       "refused: 2 of 2 lines cannot be read (more than 50%; line 1: the "
       "product name is an address"},
      {"Domains", "Bad Bank=evil.example/login\r\n", kUpdateNothingDone,
       "line 1: a blank in the value"},
      {"URL-Blacklist", "ads.example=Ad Server\r\n", kUpdateNothingDone,
       "line 1: a blank in the value"},
      {"URL-Blacklist", "tracker.example=Tracker\r\n", kUpdateNothingDone,
       "line 1: the product name is an address"},
      {"Domains", "no equals sign\r\n", kUpdateNothingDone, "line 1: no \"=\""},
      {"Domains", "a.example=Ads\r\nb.example=Ads\r\nc.example=Ads\r\nMalware=x.example/y\r\n",
       kUpdateAllFine, "updated: 3 entries"},
      {"Domains", "a.example=" + std::string(300, 'p') + "\r\n", kUpdateNothingDone,
       "line 1: the product name is 300 bytes long, more than the limit of 256"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(settings_.stateDir);
    fetcher_.bodies["http://h/l.wql"] = EncipherListBytes(c.text, key);
    EXPECT_EQ(
        Update(std::string("[enc]\nformat = wql\nurl = http://h/l.wql\nlist = ") + c.list + "\n"),
        c.code)
        << c.text << said_;
    EXPECT_NE(said_.find(c.says), std::string::npos) << said_;
  }
}

// A mistyped base folder makes nothing: the Includes folder must be there.
TEST_F(FeedUpdateTest, RefusesAMissingIncludesFolder) {
  settings_.includesDir = dir_ + "/Inclodes";
  fetcher_.bodies["http://h/one"] = "a.example\n";
  EXPECT_EQ(Update("[one]\nlist = Domains\nformat = domains\nurl = http://h/one\nproduct = P\n"),
            kUpdateNothingDone);
  EXPECT_NE(said_.find("there is no folder '" + dir_ + "/Inclodes/'"), std::string::npos) << said_;
  EXPECT_FALSE(platform::DirectoryExists(settings_.stateDir));
  EXPECT_TRUE(fetcher_.requests.empty());
}

// ---------------------------------------------------------------------------------------------
// the real fetcher on file:// addresses: only the bytes of a regular file tell a change

class FileFeedTest : public FeedUpdateTest {};

TEST_F(FileFeedTest, ComparesBytesAndTakesRegularFilesOnly) {
  const std::string source = dir_ + "/source.txt";
  const std::string feeds =
      "[f]\nlist = Domains\nformat = domains\nurl = file://" + source + "\nproduct = P\n";
  const auto real = platform::MakeHttpFetcher();
  const auto run = [&] {
    const FeedsFileResult parsed = ParseFeedsFile(feeds);
    std::ostringstream err;
    const int code = UpdateFeeds(parsed.feeds, settings_, *real, err);
    said_ = err.str();
    return code;
  };
  const auto write = [&](const std::string& text, std::filesystem::file_time_type when) {
    ASSERT_TRUE(platform::WriteWholeFile(source, text).ok());
    std::filesystem::last_write_time(source, when);
  };
  const auto now = std::filesystem::file_time_type::clock::now();
  write("a.example\nb.example\n", now);
  ASSERT_EQ(run(), kUpdateAllFine) << said_;
  EXPECT_EQ(List("Domains"), "a.example=P\r\nb.example=P\r\n");

  // Restored with an older time (cp -p, rsync -t): still a change.
  write("a.example\nc.example\n", now - std::chrono::hours(48));
  EXPECT_EQ(run(), kUpdateAllFine) << said_;
  EXPECT_EQ(List("Domains"), "a.example=P\r\nc.example=P\r\n");
  // Touched without a change: unchanged.
  write("a.example\nc.example\n", now + std::chrono::hours(1));
  EXPECT_EQ(run(), kUpdateAllFine) << said_;
  EXPECT_NE(said_.find("unchanged (the same bytes as the last good copy)"), std::string::npos);

  // A FIFO (no writer: reading would wait for ever), a folder, a file over the limit: refused at
  // once, the last good copy kept; and the lock is free for the next run.
  std::filesystem::remove(source);
  ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0);
  EXPECT_EQ(run(), kUpdateNothingDone) << said_;
  EXPECT_NE(said_.find("fetch failed: " + source + ": not a regular file; its last good copy"),
            std::string::npos)
      << said_;
  std::filesystem::remove(source);
  std::filesystem::create_directory(source);
  EXPECT_EQ(run(), kUpdateNothingDone) << said_;
  EXPECT_NE(said_.find("not a regular file"), std::string::npos) << said_;
  std::filesystem::remove(source);
  write("a.example\nc.example\nd.example\n", now);
  settings_.limits.maxBytes = 20;
  EXPECT_EQ(run(), kUpdateNothingDone) << said_;
  EXPECT_NE(said_.find("larger than the limit of 20 bytes"), std::string::npos) << said_;
  settings_.limits.maxBytes = 1000;
  EXPECT_EQ(run(), kUpdateAllFine) << said_;
  EXPECT_EQ(List("Domains"), "a.example=P\r\nc.example=P\r\nd.example=P\r\n");
}

}  // namespace
}  // namespace ql
