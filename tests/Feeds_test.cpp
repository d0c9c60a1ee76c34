// The list feeds: the feeds file, signatures, and the update's decisions over a fetcher that
// answers from a table (the real fetcher against nginx is tests/integration/feeds_test.py).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/ListCipher.h"
#include "platform/FileLock.h"
#include "platform/Files.h"
#include "platform/HttpFetch.h"
#include "tools/FeedSignature.h"
#include "tools/FeedUpdate.h"
#include "tools/FeedsFile.h"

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

// ---------------------------------------------------------------------------------------------
// signatures

TEST(FeedSignature, SignsAndVerifiesTheExactBytes) {
  const auto pair = MakeSigningKeyPair();
  ASSERT_TRUE(pair.has_value());
  const auto key = KeyFromHex(pair->publicHex);
  ASSERT_TRUE(key.has_value());
  const std::string list = "0.0.0.0 ads.example\n";
  std::string problem;
  const auto sig = SignDetached(list, pair->secretText, &problem);
  ASSERT_TRUE(sig.has_value()) << problem;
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
  EXPECT_NE(problem.find("secret key"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// the update

class TableFetcher : public platform::HttpFetcher {
 public:
  std::map<std::string, std::string> bodies;  // url -> a 200 answer's body
  std::map<std::string, long> codes;          // url -> another status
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
    r.etag = "\"" + std::to_string(b->second.size()) + "\"";
    r.notModified = request.etag == r.etag;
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

}  // namespace
}  // namespace ql
