#include "webtest/WebAddressTest.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crypto/ListCipher.h"
#include "phishing/qxPhishing.h"
#include "platform/Debug.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "support/AsciiText.h"
#include "tests/reference/ListScanReference.h"
#include "webtest/ListSnapshot.h"

namespace fs = std::filesystem;

namespace ql {
namespace {

const std::string& KeyText() {
  static const std::string key = *ListKeyTextFromHex(kDefaultListKeyHex);
  return key;
}

// A scratch base folder with an Includes folder; list files are written enciphered, each with a
// modification time later than the one before, so that every write counts as a change.
class ListFolder {
 public:
  ListFolder() {
    static std::atomic<int> n{0};
    dir_ = fs::temp_directory_path() /
           ("ql_lists_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            std::to_string(n++) + "_" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir_ / "Includes");
  }
  ~ListFolder() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Base() const { return (dir_ / "").string(); }

  // Writes a file whole, as list writers do: beside its place, with its stamp, then renamed into
  // place, so that the loader never sees it with any other stamp or content.
  void Write(TDetectionKind kind, std::string_view plain, int ageSeconds = 0) {
    WriteAt(PathOf(kind), plain, ageSeconds);
  }
  // The exceptions file, written and removed the same way.
  void WriteExceptions(std::string_view plain, int ageSeconds = 0) {
    WriteAt(ExceptionsPath(), plain, ageSeconds);
  }
  void RemoveExceptions() {
    std::error_code ec;
    fs::remove(ExceptionsPath(), ec);
  }
  fs::path ExceptionsPath() const { return dir_ / "Includes" / "Exceptions.wql"; }
  void WriteAt(const fs::path& path, std::string_view plain, int ageSeconds) {
    clock_ += std::chrono::seconds(ageSeconds > 0 ? -ageSeconds : 10);
    const fs::path temp = dir_ / "list.tmp";
    {
      std::ofstream out(temp, std::ios::binary);
      out << EncipherListBytes(plain, KeyText());
    }
    fs::last_write_time(temp, clock_);
    // Under Wine a file cannot be renamed over while the loader reads it: tried until it can.
    std::error_code renamed;
    for (int i = 0; i < 600; ++i) {
      fs::rename(temp, path, renamed);
      if (!renamed) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "cannot rename into place: " << renamed.message();
  }
  // Writes a file as a writer at work leaves it: with the current time as its stamp.
  void WriteNow(TDetectionKind kind, std::string_view plain) {
    std::FILE* f = std::fopen(PathOf(kind).string().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string bytes = EncipherListBytes(plain, KeyText());
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  // Gives the file a modification time later than any given before.
  void Touch(TDetectionKind kind) {
    clock_ += std::chrono::seconds(10);
    fs::last_write_time(PathOf(kind), clock_);
  }
  void Remove(TDetectionKind kind) { fs::remove(PathOf(kind)); }
  void SetStamp(TDetectionKind kind, fs::file_time_type stamp) {
    fs::last_write_time(PathOf(kind), stamp);
  }
  fs::path PathOf(TDetectionKind kind) const {
    static const char* names[] = {"Cookies.wql", "Domains.wql", "URL-Blacklist.wql",
                                  "GoodBanks.wql", "GoodBankScripts.wql"};
    return dir_ / "Includes" / names[static_cast<int>(kind)];
  }
  fs::path Dir() const { return dir_; }

 private:
  fs::path dir_;
  fs::file_time_type clock_ = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
};

// Polls until done() holds; false if it never does within a generous bound (the loader works on
// its own thread, and a busy machine may be slow to run it).
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 600; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

WebAddressTestSettings NoCounting(const ListFolder& folder) {
  WebAddressTestSettings s;
  s.baseDir = folder.Base();
  s.countDetections = false;
  return s;
}

using Lines = std::vector<std::string>;

// A message as the engine says it, written here with "/": the list files it names take the
// system's separator.
std::string Said(std::string text) {
  for (std::size_t p = 0; (p = text.find("Includes/", p)) != std::string::npos; p += 9)
    text[p + 8] = platform::PathSeparator();
  return text;
}
Lines Said(Lines lines) {
  for (std::string& line : lines) line = Said(line);
  return lines;
}

TEST(ListText, SplitsAtEveryLineEndAndStopsAtNul) {
  struct Case {
    std::string text;
    Lines expected;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\nb\rc\nd", {"a", "b", "c", "d"}},
      {"a\r\n", {"a"}},
      {"a\r\n\r\n", {"a", ""}},
      {"a\n\rb", {"a", "", "b"}},
      {std::string("a\nb\0c\nd", 7), {"a", "b"}},
      {std::string("\0a", 2), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitListText(c.text), c.expected) << c.text;
}

TEST(ListText, PreparesEntries) {
  struct Case {
    Lines lines;
    bool swap;
    Lines expected;
  } cases[] = {
      // Values are upper-cased and expanded; names keep their case.
      {{"Bad Site=bad.example"}, false, {"Bad Site=.BAD.EXAMPLE", "Bad Site=/BAD.EXAMPLE"}},
      {{"Kit=http://Phish.example/Login"},
       false,
       {"Kit=.PHISH.EXAMPLE/LOGIN", "Kit=/PHISH.EXAMPLE/LOGIN"}},
      {{"Kit=HtTp://x"}, false, {"Kit=.X", "Kit=/X"}},
      {{"Kit=http://"}, false, {}},
      {{"Kit=https://x"}, false, {"Kit=.HTTPS://X", "Kit=/HTTPS://X"}},
      {{"Kit=http://http://x"}, false, {"Kit=.HTTP://X", "Kit=/HTTP://X"}},
      {{"n=.dot", "n=/slash"}, false, {"n=.DOT", "n=/SLASH"}},
      {{"", "no equals", "Name=", "=value", "//c=x"}, false, {"=.VALUE", "=/VALUE"}},
      // Swapped: matched text first.
      {{"evil.example=Evil Inc"}, true, {"Evil Inc=.EVIL.EXAMPLE", "Evil Inc=/EVIL.EXAMPLE"}},
      {{"evil.example="}, true, {"=.EVIL.EXAMPLE", "=/EVIL.EXAMPLE"}},
      {{"=Name only", "no equals", ""}, true, {}},
      // A swapped comment is recognised after the swap: without "=" it is dropped, with "="
      // it is turned around and kept.
      {{"//comment"}, true, {}},
      {{"//x=y"}, true, {"y=//X"}},
      // a=b=c: split before and after the swap.
      {{"a=b=c"}, true, {"b=.C=A", "b=/C=A"}},
      {{"Name=v\xe4lue"}, false, {"Name=.V\xe4LUE", "Name=/V\xe4LUE"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PrepareListEntries(c.lines, c.swap), c.expected)
        << (c.lines.empty() ? "" : c.lines[0]) << " swap=" << c.swap;
}

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.Write(TDetectionKind::dkCookie,
                  "// cookie domains\r\ntracker.example.com=Example Tracker\r\n"
                  "ads.example.net=Ad Net\r\n");
    folder_.Write(TDetectionKind::dkDomain,
                  "evil.example=Evil Inc\nslashy.example=Slash/Name\nonly.example/p=PathOnly\n");
    folder_.Write(TDetectionKind::dkURL,
                  "Phish Kit=http://phish.example.com/login\nBoth=evil.example\n");
    folder_.Write(TDetectionKind::dkBankHijack, "mybank.example=My Bank\n");
  }
  ListFolder folder_;
};

TEST_F(Engine, AnswersQueries) {
  TWebAddressTest engine(NoCounting(folder_));
  struct Case {
    std::string_view query;
    int status;
    std::string_view text;
  } cases[] = {
      {"status", 404, "0"},
      {"=x", 400, "0"},
      {"FOO=x", 400, "0"},
      {"cookie=tracker.example.com", 200, "product=Example Tracker"},
      {"COOKIE=WWW.Tracker.Example.Com", 200, "product=Example Tracker"},
      {"cookie=example.com", 200, "product=Example Tracker"},  // part of a listed domain
      {"cookie=tracker.example.com:8080", 204, "0"},
      {"cookie=http://user@www.ads.example.net/x", 200, "product=Ad Net"},
      {"cookie=", 204, "0"},
      {"domain=evil.example", 204, "0"},  // nothing precedes it
      {"domain=www.evil.example", 200, "product=Evil Inc"},
      {"Domain=http://evil.example", 200, "product=Evil Inc"},
      {"domain=a.b=c.evil.example", 200, "product=Evil Inc"},
      {"url=evil.example", 204, "0"},  // no "://"
      {"url=http://www.evil.example/", 200, "product=Both\r\ndomain=1\r\nurl=1"},
      {"url=http://phish.example.com/login.php", 200, "product=Phish Kit\r\nurl=1"},
      {"url=http://other.example/", 204, "0"},
      // A name holding "/" is compared with the whole address, never the host alone.
      {"url=http://x.slashy.example/", 200, "product=Slash/Name\r\ndomain=1"},
      {"url=http://q.example/only.example/p", 200, "product=PathOnly\r\ndomain=1"},
      {"url=http://mybank.example.attacker.example/", 200,
       "product=Possible URL Spoofing (Subdomain)\r\nphishing=1"},
      {"url=http://www.evil.example/mybank.example/", 200,
       "product=Possible URL Spoofing (Domain in Path)\r\nphishing=1\r\ndomain=1\r\nurl=1"},
  };
  for (const auto& c : cases) {
    std::string text = "junk";
    EXPECT_EQ(engine.TestAddress(c.query, text), c.status) << c.query;
    EXPECT_EQ(text, c.text) << c.query;
  }
}

TEST_F(Engine, GoodBanksReplaceTheBuiltInBrands) {
  TWebAddressTest engine(NoCounting(folder_));
  std::string text;
  // With a GoodBanks list loaded, the built-in brands are gone.
  EXPECT_EQ(engine.TestAddress("url=http://paypal.com.evil.test/", text), 204);
  folder_.Remove(TDetectionKind::dkBankHijack);
  TWebAddressTest builtIn(NoCounting(folder_));
  EXPECT_EQ(builtIn.TestAddress("url=http://paypal.com.evil.test/", text), 200);
  EXPECT_EQ(text, "product=Possible URL Spoofing (Subdomain)\r\nphishing=1");
}

TEST_F(Engine, ReloadsChangedFilesOnUrlQueriesOnly) {
  TWebAddressTest engine(NoCounting(folder_));
  std::string text;
  folder_.Write(TDetectionKind::dkDomain, "new.example=Newcomer\n");
  // The loader reads the change on its own thread; the lists change at a URL test only.
  ASSERT_TRUE(Eventually([&] { return engine.ListsPrepared(); }));
  EXPECT_EQ(engine.TestAddress("domain=www.new.example", text), 204);
  EXPECT_EQ(engine.TestAddress("url=no-scheme", text), 204);  // but every URL query takes it
  EXPECT_EQ(engine.TestAddress("domain=www.new.example", text), 200);
  EXPECT_EQ(text, "product=Newcomer");
  // A reload replaces: the entries of the earlier file are gone.
  EXPECT_EQ(engine.TestAddress("domain=www.evil.example", text), 204);
  const Lines loaded = {"Newcomer=.NEW.EXAMPLE", "Newcomer=/NEW.EXAMPLE"};
  EXPECT_EQ(engine.Lists(TDetectionKind::dkDomain), loaded);

  // The same file again, touched: loaded again (once still: touched in place, by its change
  // stamp), to the same list.
  const double date = engine.ListDates(TDetectionKind::dkDomain);
  folder_.Touch(TDetectionKind::dkDomain);
  ASSERT_TRUE(Eventually([&] {
    engine.UpdateLists();
    return engine.ListDates(TDetectionKind::dkDomain) > date;
  }));
  EXPECT_EQ(engine.Lists(TDetectionKind::dkDomain), loaded);

  // A file replaced by one with an older time is a change all the same (a backup put back);
  // a vanished file keeps its entries.
  folder_.Write(TDetectionKind::dkDomain, "old.example=Old\n", 3600);
  ASSERT_TRUE(Eventually([&] {
    engine.UpdateLists();
    return engine.TestAddress("domain=www.old.example", text) == 200;
  }));
  EXPECT_LT(engine.ListDates(TDetectionKind::dkDomain), date);
  EXPECT_EQ(engine.TestAddress("domain=www.new.example", text), 204);
  folder_.Remove(TDetectionKind::dkDomain);
  engine.UpdateLists();
  EXPECT_EQ(engine.TestAddress("domain=www.old.example", text), 200);
}

// A reload leaves a list as a fresh start on the new file would have it: entries taken out stop
// answering, a changed product is the new one, and the first match is the first in the new file.
TEST(EngineReload, HoldsExactlyTheFilesCurrentEntries) {
  struct Case {
    const char* what;
    TDetectionKind kind;
    std::string before, after;
    std::string query;
    int status;
    std::string text;
  } cases[] = {
      {"an entry removed stops answering", TDetectionKind::dkDomain,
       "gone.example=Ad Server\nkept.example=Kept\n", "kept.example=Kept\n",
       "url=http://www.gone.example/", 204, "0"},
      {"a removed entry's domain query too", TDetectionKind::dkDomain,
       "gone.example=Ad Server\nkept.example=Kept\n", "kept.example=Kept\n",
       "domain=www.gone.example", 204, "0"},
      {"the product changed", TDetectionKind::dkDomain, "same.example=Old Name\n",
       "same.example=New Name\n", "url=http://www.same.example/", 200,
       "product=New Name\r\ndomain=1"},
      {"the order of the new file", TDetectionKind::dkURL, "First=a.example/x\nSecond=a.example\n",
       "Second=a.example\nFirst=a.example/x\n", "url=http://www.a.example/x", 200,
       "product=Second\r\nurl=1"},
      {"a cookie entry removed", TDetectionKind::dkCookie, "crumb.example=Crumbs\n",
       "other.example=Other\n", "cookie=crumb.example", 204, "0"},
      {"an emptied file empties the list", TDetectionKind::dkURL, "Kit=kit.example\n",
       "// nothing listed\n", "url=http://kit.example/", 204, "0"},
      {"a genuine site taken out of GoodBanks", TDetectionKind::dkBankHijack,
       "mybank.example=My Bank\nother.example=Other\n", "other.example=Other\n",
       "url=http://mybank.example.attacker.example/", 204, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ListFolder folder;
    folder.Write(c.kind, c.before);
    TWebAddressTest engine(NoCounting(folder));
    folder.Write(c.kind, c.after);
    engine.UpdateLists();
    std::string text;
    EXPECT_EQ(engine.TestAddress(c.query, text), c.status);
    EXPECT_EQ(text, c.text);
    // As a fresh start on the new file answers.
    TWebAddressTest fresh(NoCounting(folder));
    EXPECT_EQ(engine.Lists(c.kind), fresh.Lists(c.kind));
  }
}

// An explicit check (a reload signal) that publishes what the loader had prepared for the next
// URL query leaves no copy of it waiting, and every replaced snapshot is freed once no query
// holds it: a snapshot holds whole lists.
TEST_F(Engine, AnExplicitCheckLeavesNothingPreparedAndReplacedListsAreFreed) {
  TWebAddressTest engine(NoCounting(folder_));
  std::string text;
  folder_.Write(TDetectionKind::dkDomain, "signalled.example=Signalled\n");
  ASSERT_TRUE(Eventually([&] { return engine.ListsPrepared(); }));
  engine.UpdateLists();  // publishes the snapshot the loader prepared
  EXPECT_FALSE(engine.ListsPrepared());
  EXPECT_EQ(engine.TestAddress("domain=www.signalled.example", text), 200);
  engine.UpdateLists();  // the same snapshot again
  folder_.Write(TDetectionKind::dkDomain, "next.example=Next\n");
  ASSERT_TRUE(Eventually([&] { return engine.ListsPrepared(); }));
  EXPECT_EQ(engine.TestAddress("url=http://www.next.example/", text), 200);
  engine.ReleaseThreadSnapshot();
  EXPECT_TRUE(Eventually([&] { return engine.ReplacedListsFreed(); }));
}

// An exception answers what it covers as clean on every route, before any list or the phishing
// analysis is asked; everything else is answered as without it.
TEST_F(Engine, AnExceptionAnswersWhatItCoversAsCleanOnEveryRoute) {
  struct Case {
    std::string_view query;
    bool covered;
  } cases[] = {
      {"url=http://www.evil.example/", true},
      {"URL=https://evil.example/mybank.example/", true},  // lists and phishing alike
      {"domain=www.evil.example", true},
      {"Domain=http://evil.example", true},
      {"cookie=tracker.example.com", true},
      {"cookie=.tracker.example.com", true},
      {"url=http://phish.example.com/login", true},
      {"url=http://mybank.example.attacker.example/", true},
      {"url=http://phish.example.com/login.php", false},  // not at a boundary of the path
      {"url=http://evil.example.evil.test/", false},      // label-aligned
      {"url=http://www.evil.example@other.example/mybank.example/", false},
      {"cookie=example.com", false},
      {"url=http://x.slashy.example/", false},
      {"cookie=ads.example.net", false},
  };
  struct Answer {
    int status;
    std::string text;
  };
  std::vector<Answer> without;
  Lines domains;
  {
    TWebAddressTest engine(NoCounting(folder_));
    for (const Case& c : cases) {
      Answer& a = without.emplace_back();
      a.status = engine.TestAddress(c.query, a.text);
    }
    domains = engine.Lists(TDetectionKind::dkDomain);
  }
  folder_.WriteExceptions(
      "// let through\r\nEvil=evil.example\r\nKit=phish.example.com/login\r\n"
      "Crumbs=tracker.example.com\r\nBank=mybank.example.attacker.example\r\n");
  TWebAddressTest engine(NoCounting(folder_));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const int before = without[i].status;
    const std::string& was = without[i].text;
    std::string text;
    const int status = engine.TestAddress(c.query, text);
    EXPECT_EQ(before, 200) << c.query;  // each case is found without the exceptions
    if (c.covered) {
      EXPECT_EQ(status, 204) << c.query;
      EXPECT_EQ(text, "0") << c.query;
      EXPECT_TRUE(engine.ExceptionCovering(c.query)) << c.query;
    } else {
      EXPECT_EQ(status, before) << c.query;
      EXPECT_EQ(text, was) << c.query;
      EXPECT_FALSE(engine.ExceptionCovering(c.query)) << c.query;
    }
  }
  const std::optional<ExceptionMatch> m = engine.ExceptionCovering("cookie=tracker.example.com");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->file, platform::NativePath("Includes\\Exceptions.wql"));
  EXPECT_EQ(m->line, 4u);
  EXPECT_EQ(m->entry, "Crumbs=TRACKER.EXAMPLE.COM");
  EXPECT_EQ(engine.Lists(TDetectionKind::dkDomain), domains);
}

// With the folder watched and, where it cannot be, with the URL queries looking at the files.
TEST_F(Engine, AddingTheExceptionsFileTakesEffectAndRemovingItRestores) {
  for (const bool watch : {true, false}) {
    SCOPED_TRACE(watch ? "watched" : "looked at");
    folder_.RemoveExceptions();
    WebAddressTestSettings settings = NoCounting(folder_);
    settings.watchLists = watch;
    TWebAddressTest engine(settings);
    std::string text;
    const std::string_view url = "url=http://www.evil.example/";
    ASSERT_EQ(engine.TestAddress(url, text), 200);
    folder_.WriteExceptions("Evil=evil.example\n");
    ASSERT_TRUE(Eventually([&] { return engine.TestAddress(url, text) == 204; }));
    EXPECT_EQ(engine.TestAddress("domain=www.evil.example", text), 204);
    // The file gone, its exceptions go with it (unlike a block list, which keeps what it held).
    folder_.RemoveExceptions();
    ASSERT_TRUE(Eventually([&] { return engine.TestAddress(url, text) == 200; }));
    EXPECT_EQ(text, "product=Both\r\ndomain=1\r\nurl=1");
    EXPECT_EQ(engine.TestAddress("domain=www.evil.example", text), 200);
    EXPECT_FALSE(engine.ExceptionCovering(url));
    // Back again with a stamp older than the one taken before: taken all the same.
    folder_.WriteExceptions("// again\nEvil again=evil.example\n", 3600);
    ASSERT_TRUE(Eventually([&] { return engine.TestAddress(url, text) == 204; }));
    const std::optional<ExceptionMatch> m = engine.ExceptionCovering(url);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->line, 2u);
    EXPECT_EQ(m->entry, "Evil again=EVIL.EXAMPLE");
    // Emptied to comments: nothing is excepted.
    folder_.WriteExceptions("// Evil=evil.example\n");
    ASSERT_TRUE(Eventually([&] { return engine.TestAddress(url, text) == 200; }));
  }
}

TEST_F(Engine, ReportsMissingFilesOnEveryUrlQuery) {
  std::vector<std::string> seen;
  platform::SetDebugOutputObserver([&](std::string_view t) { seen.emplace_back(t); });
  {
    TWebAddressTest engine(NoCounting(folder_));
    std::string text;
    engine.TestAddress("url=http://a.example/", text);
    engine.TestAddress("url=nothing", text);
    engine.TestAddress("domain=x", text);
  }
  platform::SetDebugOutputObserver({});
  const std::string expected =
      Said("qorvWebTestLists.AddListFromFile: missing file Includes/GoodBankScripts.wql");
  EXPECT_EQ(seen, (std::vector<std::string>(3, expected)));  // construction and two URL tests
}

TEST_F(Engine, UnreadableOrForeignFilesAddNothingHarmful) {
  // A file enciphered under another key deciphers to garbage, which loads as text like any
  // other; it must neither crash nor stop the other lists from loading.
  const std::string otherKey = *ListKeyTextFromHex(std::string(80, 'A'));
  const std::string garbage = EncipherListBytes("x.example=X\n", otherKey);
  {
    std::FILE* f = std::fopen((folder_.Base() + "Includes/Cookies.wql").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(garbage.data(), 1, garbage.size(), f);
    std::fclose(f);
  }
  TWebAddressTest engine(NoCounting(folder_));
  std::string text;
  EXPECT_EQ(engine.TestAddress("domain=www.evil.example", text), 200);
  EXPECT_EQ(engine.TestAddress("cookie=x.example", text), 204);
}

// ---------------------------------------------------------------------------------------------
// When list files are taken

TEST_F(Engine, TakesAChangedFileOnceItIsStillWithoutAnotherChange) {
  // Without a watch, which would tell that the writer below closed its file (and so is done).
  WebAddressTestSettings settings = NoCounting(folder_);
  settings.watchLists = false;
  TWebAddressTest engine(settings);
  std::string text;
  folder_.WriteNow(TDetectionKind::dkDomain, "fresh.example=Fresh\n");
  engine.UpdateLists();  // too fresh: its writer may still be at work
  EXPECT_EQ(engine.TestAddress("domain=www.fresh.example", text), 204);
  // Nothing changes again; the loader takes the file once it has been still long enough.
  ASSERT_TRUE(Eventually([&] { return engine.ListsPrepared(); }));
  engine.TestAddress("url=x", text);
  EXPECT_EQ(engine.TestAddress("domain=www.fresh.example", text), 200);
  EXPECT_EQ(text, "product=Fresh");
}

TEST_F(Engine, NeverKeepsAnEntryCutShortByItsWriter) {
  WebAddressTestSettings settings = NoCounting(folder_);
  settings.listStillMillis = 3000;  // room for the writer below to finish
  // A writer still at work, as a loader sees it that is not told when a writer closes its file
  // (the writer below closes it between its two parts, which a watch takes for done).
  settings.watchLists = false;
  TWebAddressTest engine(settings);
  std::string text;
  // The writer has written part of its file: a stream-enciphered prefix deciphers to a clean
  // text prefix, so the cut line reads as a whole entry.
  const std::string whole = "www.newbad-one.example=Product Alpha Full Name\nb.example=B\n";
  folder_.WriteNow(TDetectionKind::dkDomain, whole.substr(0, 36));
  engine.UpdateLists();
  folder_.WriteNow(TDetectionKind::dkDomain, whole);  // and finishes
  engine.UpdateLists();
  ASSERT_TRUE(Eventually([&] {
    engine.TestAddress("url=x", text);
    return engine.TestAddress("domain=x.b.example", text) == 200;
  }));
  EXPECT_EQ(engine.TestAddress("domain=x.www.newbad-one.example", text), 200);
  EXPECT_EQ(text, "product=Product Alpha Full Name");
  for (const std::string& e : engine.Lists(TDetectionKind::dkDomain))
    EXPECT_NE(e.rfind("Product Alpha=", 0), 0u) << "a cut entry was kept: " << e;
  EXPECT_EQ(engine.Lists(TDetectionKind::dkDomain).size(), 4u);  // the 2 lines of the file
}

// A writer that rewrites a list in place and keeps its modification time (a copy that keeps
// times, a sync tool): it truncates the file, writes part of it and sets the old time back, then
// writes the rest and sets the same time again. The part is never taken (changed in place, it is
// not still by its change stamp, and the watch saw no writer finish), and the whole file is,
// under the very stamp of the file it replaces; so is a rewrite of the same size.
TEST_F(Engine, TakesAFileCompletedInPlaceUnderTheSameStamp) {
  struct Case {
    const char* what;
    bool watch;
    std::string before, after;
    std::size_t part;  // bytes written before the pause; 0: written at once
    std::string query, product;
  } cases[] = {
      {"completed in place, watched", true, "www.newbad-one.example=Earlier\n",
       "www.newbad-one.example=Product Alpha Full Name\nb.example=B\n", 36,
       "domain=x.www.newbad-one.example", "product=Product Alpha Full Name"},
      {"completed in place, looked at", false, "www.newbad-one.example=Earlier\n",
       "www.newbad-one.example=Product Alpha Full Name\nb.example=B\n", 36,
       "domain=x.www.newbad-one.example", "product=Product Alpha Full Name"},
      {"same size, same stamp", true, "same.example=Old Name\n", "same.example=New Name\n", 0,
       "domain=x.same.example", "product=New Name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    folder_.Write(TDetectionKind::dkDomain, c.before);
    std::mutex mutex;
    std::vector<std::string> said;
    WebAddressTestSettings settings = NoCounting(folder_);
    settings.watchLists = c.watch;
    settings.reportLoad = [&](std::string_view line, bool) {
      const std::lock_guard<std::mutex> lock(mutex);
      if (line.find("Domains.wql") != std::string_view::npos) said.emplace_back(line);
    };
    TWebAddressTest engine(settings);
    std::string text;
    const auto saidCount = [&] {
      const std::lock_guard<std::mutex> lock(mutex);
      return said.size();
    };
    const std::size_t atStart = saidCount();
    const fs::path path = folder_.PathOf(TDetectionKind::dkDomain);
    const fs::file_time_type stamp = fs::last_write_time(path);
    const std::string bytes = EncipherListBytes(c.after, KeyText());
    std::FILE* f = std::fopen(path.string().c_str(), "wb");  // truncated in place
    ASSERT_NE(f, nullptr);
    if (c.part > 0) {
      std::fwrite(bytes.data(), 1, c.part, f);
      std::fflush(f);
      fs::last_write_time(path, stamp);
      // The loader has looked at the part (and said so); a URL query takes what it built.
      ASSERT_TRUE(Eventually([&] {
        engine.TestAddress("url=x", text);
        return saidCount() > atStart;
      }));
      engine.TestAddress("url=x", text);
      EXPECT_EQ(engine.TestAddress(c.query, text), 200);
      EXPECT_EQ(text, "product=Earlier") << "the part was taken";
    }
    std::fwrite(bytes.data() + c.part, 1, bytes.size() - c.part, f);
    std::fflush(f);
    fs::last_write_time(path, stamp);
    std::fclose(f);
    ASSERT_EQ(fs::last_write_time(path), stamp);
    ASSERT_TRUE(Eventually([&] {
      engine.TestAddress("url=x", text);
      return engine.TestAddress(c.query, text) == 200 && text == c.product;
    })) << "still answers " << text;
    EXPECT_EQ(engine.Lists(TDetectionKind::dkDomain).size(),
              2 * static_cast<std::size_t>(std::count(c.after.begin(), c.after.end(), '\n')));
  }
}

TEST_F(Engine, StartUpWaitsForAFileThatIsBeingWritten) {
  // A run started right after a list was written sees it at its first query.
  folder_.WriteNow(TDetectionKind::dkDomain, "just-written.example=Just Written\n");
  TWebAddressTest engine(NoCounting(folder_));
  std::string text;
  EXPECT_EQ(engine.TestAddress("domain=www.just-written.example", text), 200);
}

#ifndef _WIN32
TEST_F(Engine, TakesAFileWhoseLocalTimeGoesBackAcrossAClockChange) {
  // In the hour that repeats when summer time ends, a replacement written later has an earlier
  // local time than the file it replaces; it is newer all the same.
  const char* saved = std::getenv("TZ");
  const std::string savedTz = saved ? saved : "";
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  using namespace std::chrono;
  const auto utc = [](int hour, int minute) {
    // 2026-10-25, the last Sunday of October.
    const sys_days day = year(2026) / October / 25;
    return fs::file_time_type::clock::from_sys(sys_time<seconds>(day) + hours(hour) +
                                               minutes(minute));
  };
  folder_.SetStamp(TDetectionKind::dkDomain, utc(0, 30));  // 02:30 summer time
  // Without a watch, which would take the file below as whole once its writer closed it.
  WebAddressTestSettings settings = NoCounting(folder_);
  settings.watchLists = false;
  TWebAddressTest engine(settings);
  const double loaded = engine.ListDates(TDetectionKind::dkDomain);
  // Written as a writer at work leaves it (the loader waits for it to be still), then given the
  // stamp that matters here, so that the loader never takes the file with its writing stamp.
  folder_.WriteNow(TDetectionKind::dkDomain, "later.example=Later\n");
  folder_.SetStamp(TDetectionKind::dkDomain, utc(1, 10));  // 02:10 winter time, an hour later
  // Changed in place: taken once still by its change stamp.
  std::string text;
  ASSERT_TRUE(Eventually([&] {
    engine.UpdateLists();
    return engine.TestAddress("domain=www.later.example", text) == 200;
  }));
  EXPECT_LT(engine.ListDates(TDetectionKind::dkDomain), loaded) << "the local date-time stays";
  if (saved)
    ::setenv("TZ", savedTz.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}
#endif

TEST_F(Engine, WatchesTheFolderAndLooksAtTheFilesWhereItCannot) {
  {
    TWebAddressTest engine(NoCounting(folder_));
    EXPECT_TRUE(Eventually([&] { return engine.WatchingLists(); }));
  }
  // No Includes folder at start: URL tests look at the files, and a list that appears later is
  // taken; once the folder exists it is watched.
  ListFolder empty;
  fs::remove_all(empty.Dir() / "Includes");
  TWebAddressTest engine(NoCounting(empty));
  std::string text;
  EXPECT_FALSE(engine.WatchingLists());
  fs::create_directories(empty.Dir() / "Includes");
  empty.Write(TDetectionKind::dkDomain, "late.example=Late\n");
  ASSERT_TRUE(Eventually([&] {
    engine.TestAddress("url=x", text);
    return engine.TestAddress("domain=www.late.example", text) == 200;
  }));
  EXPECT_TRUE(Eventually([&] { return engine.WatchingLists(); }));
  // And a change seen through the watch.
  empty.Write(TDetectionKind::dkDomain, "later.example=Later\n");
  ASSERT_TRUE(Eventually([&] {
    engine.TestAddress("url=x", text);
    return engine.TestAddress("domain=www.later.example", text) == 200;
  }));
}

#ifdef __linux__
TEST_F(Engine, SaysOnceWhyAFileCannotBeRead) {
  // A regular file whose reading fails even for root.
  fs::remove(folder_.PathOf(TDetectionKind::dkURL));
  fs::create_symlink("/proc/self/mem", folder_.PathOf(TDetectionKind::dkURL));
  std::vector<std::string> seen;
  platform::SetDebugOutputObserver([&](std::string_view t) {
    if (t.find("cannot read") != std::string_view::npos) seen.emplace_back(t);
  });
  std::mutex mutex;
  std::vector<std::string> reported;
  {
    WebAddressTestSettings settings = NoCounting(folder_);
    settings.reportLoad = [&](std::string_view line, bool) {
      std::lock_guard<std::mutex> lock(mutex);
      if (line.find("cannot read") != std::string_view::npos) reported.emplace_back(line);
    };
    TWebAddressTest engine(settings);
    std::string text;
    engine.UpdateLists();
    engine.TestAddress("url=http://a.example/", text);
    EXPECT_EQ(engine.TestAddress("domain=www.evil.example", text), 200) << "the others load";
  }
  platform::SetDebugOutputObserver({});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0],
            "qorvWebTestLists: cannot read Includes/URL-Blacklist.wql: Input/output error");
  EXPECT_EQ(reported, std::vector<std::string>{
                          "list Includes/URL-Blacklist.wql not taken: cannot read it "
                          "(Input/output error); tried again on any change in its folder and "
                          "every 3000 ms"});
}
#endif

std::string RandomHost(std::mt19937& rng);

// Debug lines that contain a text, as the loader's thread and the test's thread say them.
class SaidLines {
 public:
  explicit SaidLines(std::string containing) : containing_(std::move(containing)) {
    platform::SetDebugOutputObserver([this](std::string_view t) {
      if (t.find(containing_) == std::string_view::npos) return;
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(t);
    });
  }
  ~SaidLines() { platform::SetDebugOutputObserver({}); }
  SaidLines(const SaidLines&) = delete;
  SaidLines& operator=(const SaidLines&) = delete;
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  const std::string containing_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Writes a list file whole at path, with a stamp that long before now.
void WriteListAt(const fs::path& path, std::string_view plain, std::chrono::minutes age) {
  {
    std::ofstream out(path, std::ios::binary);
    out << EncipherListBytes(plain, KeyText());
  }
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

#ifdef __linux__
// A list the service's user cannot read is not taken; once it can be read it is, without a
// change of stamp, size or identity: on a change of its mode, and on the retry timer alone.
TEST_F(Engine, RetriesAListItCouldNotReadUntilItIsTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to read as another user for a while";
  SaidLines said("cannot read");
  fs::permissions(folder_.Dir() / "Includes", fs::perms::all, fs::perm_options::replace);
  WebAddressTestSettings settings = NoCounting(folder_);
  settings.listRetryMillis = 200;
  TWebAddressTest engine(settings);
  std::string text;
  const auto readAs = [](uid_t uid) { ASSERT_EQ(::seteuid(uid), 0); };
  const auto tookIt = [&](std::string_view query) {
    engine.TestAddress("url=x", text);
    return engine.TestAddress(query, text) == 200;
  };
  struct Case {
    const char* how;
    const char* entry;
    const char* query;
    bool chmod;
  } cases[] = {
      {"made readable by chmod", "first.example=First\n", "domain=www.first.example", true},
      {"readable again without any change", "second.example=Second\n", "domain=www.second.example",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    said.Clear();
    // Written by root with mode 0400 beside the list, and renamed into place by the service's
    // user (nobody here), so that the loader never sees it while it could still read it.
    const fs::path path = folder_.PathOf(TDetectionKind::dkDomain);
    const fs::path temp = folder_.Dir() / "Includes" / "Domains.tmp";
    WriteListAt(temp, c.entry, std::chrono::minutes(c.chmod ? 60 : 50));
    fs::permissions(temp, fs::perms::owner_read, fs::perm_options::replace);
    readAs(65534);
    fs::rename(temp, path);
    const bool refused = Eventually([&] { return !said.Lines().empty(); });
    // Tried again and again meanwhile, but said once.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    readAs(0);
    ASSERT_TRUE(refused);
    EXPECT_EQ(said.Lines(), std::vector<std::string>{"qorvWebTestLists: cannot read "
                                                     "Includes/Domains.wql: Permission denied"});
    EXPECT_EQ(engine.TestAddress(c.query, text), 204);
    if (c.chmod)
      fs::permissions(folder_.PathOf(TDetectionKind::dkDomain),
                      fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                      fs::perm_options::replace);
    EXPECT_TRUE(Eventually([&] { return tookIt(c.query); }));
  }
}
#endif

// A list written whole (its stamp well in the past) just before a URL query is in effect for
// that query: the query finds the change under way and waits for the loader.
TEST_F(Engine, AListWrittenWholeBeforeAUrlQueryIsInEffectForIt) {
  WebAddressTestSettings settings = NoCounting(folder_);
  settings.listWaitMillis = 60000;  // this test is about waiting, not about the bound
  TWebAddressTest engine(settings);
  ASSERT_TRUE(Eventually([&] { return engine.WatchingLists(); }));
  std::string text;
  for (int i = 0; i < 20; ++i) {
    const std::string brand = "brand" + std::to_string(i) + ".example";
    // Written beside, then renamed into place, as list writers do.
    const fs::path path = folder_.PathOf(TDetectionKind::dkBankHijack);
    folder_.Write(TDetectionKind::dkBankHijack, brand + "=Brand " + std::to_string(i) + "\n");
    fs::rename(path, folder_.Dir() / "GoodBanks.tmp");
    fs::rename(folder_.Dir() / "GoodBanks.tmp", path);
    // A cross-site address for the new brand's genuine site.
    EXPECT_EQ(engine.TestAddress("url=http://" + brand + ".evil.test/", text), 200) << i;
  }
}

#ifdef __linux__
// A list its writer is done with (renamed into place, or closed after writing) is whole: the next
// URL query answers from it, without waiting for it to be still.
TEST_F(Engine, AListItsWriterIsDoneWithIsInEffectForTheNextQuery) {
  WebAddressTestSettings settings = NoCounting(folder_);
  settings.listStillMillis = 600000;  // never still within this test
  settings.listWaitMillis = 60000;    // this test is about what is taken, not about the bound
  TWebAddressTest engine(settings);
  ASSERT_TRUE(Eventually([&] { return engine.WatchingLists(); }));
  std::string text;
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const std::string n = std::to_string(i);
    // Written beside and renamed into place, with the stamp of its writing.
    const fs::path temp = folder_.Dir() / "Domains.tmp";
    {
      std::ofstream out(temp, std::ios::binary);
      out << EncipherListBytes("renamed" + n + ".example=Renamed " + n + "\n", KeyText());
    }
    fs::rename(temp, folder_.PathOf(TDetectionKind::dkDomain));
    EXPECT_EQ(engine.TestAddress("url=http://www.renamed" + n + ".example/", text), 200);
    EXPECT_EQ(text, "product=Renamed " + n + "\r\ndomain=1");
    // Written in place and closed.
    folder_.WriteNow(TDetectionKind::dkURL, "Closed " + n + "=closed" + n + ".example\n");
    EXPECT_EQ(engine.TestAddress("url=http://www.closed" + n + ".example/", text), 200);
    EXPECT_EQ(text, "product=Closed " + n + "\r\nurl=1");
  }
}
#endif

// Each load is said once through the report function: what was taken, with its entries, and
// why a file was not.
TEST(EngineReports, EachLoadAndEachFileNotTakenIsSaidOnce) {
  ListFolder folder;
  folder.Write(TDetectionKind::dkDomain, "a.example=A\nb.example=B\n");
  std::mutex mutex;
  std::vector<std::string> said;
  WebAddressTestSettings settings = NoCounting(folder);
  settings.watchLists = false;        // taken by the checks below, not by the watch
  settings.listStillMillis = 600000;  // a file written now stays "being written"
  settings.listMaxValueBytes = 16;
  settings.listFolderCheckMillis = 600000;  // the loader's thread stays out of the way
  settings.reportLoad = [&](std::string_view line, bool taken) {
    std::string text(line);
    // The time a load took varies: "in N ms".
    const std::size_t in = text.find(" in ");
    if (taken && in != std::string::npos) text = text.substr(0, in) + " in N ms";
    std::lock_guard<std::mutex> lock(mutex);
    said.push_back((taken ? "taken: " : "not: ") + text);
  };
  const auto saidNow = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(said, {});
  };
  TWebAddressTest engine(settings);
  EXPECT_EQ(saidNow(), Said({
                           "not: list Includes/Cookies.wql missing: its list stays empty",
                           "taken: list Includes/Domains.wql loaded: 2 lines, 4 entries in N ms",
                           "not: list Includes/URL-Blacklist.wql missing: its list stays empty",
                           "not: list Includes/GoodBanks.wql missing: its list stays empty",
                           "not: list Includes/GoodBankScripts.wql missing: its list stays empty",
                       }));
  struct Step {
    const char* what;
    std::function<void()> change;
    Lines lines;
  } steps[] = {
      {"over a limit",
       [&] { folder.Write(TDetectionKind::dkDomain, "a-value-too-long.example=Long\n"); },
       {"not: list Includes/Domains.wql not taken: a value of 24 bytes is longer than the index "
        "holds (16 bytes); its list keeps the 4 entries it held until the file changes"}},
      {"still being written",
       [&] { folder.WriteNow(TDetectionKind::dkDomain, "c.example=C\n"); },
       {"not: list Includes/Domains.wql not taken yet: still being written; taken once "
        "unchanged for 600000 ms"}},
      {"removed",
       [&] { folder.Remove(TDetectionKind::dkDomain); },
       {"not: list Includes/Domains.wql missing: its list keeps the 4 entries it held"}},
      {"back, whole",
       [&] { folder.Write(TDetectionKind::dkDomain, "c.example=C\n"); },
       {"taken: list Includes/Domains.wql loaded: 1 lines, 2 entries in N ms"}},
      // Every line of the file counts, as the tools count them; a value given with its "." or
      // "/" is one entry, a repeat adds none.
      {"comments, a blank line, one-entry values and a repeat",
       [&] {
         folder.Write(TDetectionKind::dkDomain,
                      "// list\r\n\r\nc.example=C\r\n.d.example=D\r\n/e.example=E\r\nc.example=C");
       },
       {"taken: list Includes/Domains.wql loaded: 6 lines, 4 entries in N ms"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    engine.UpdateLists();
    engine.UpdateLists();  // nothing changed since: nothing more said
    EXPECT_EQ(saidNow(), Said(step.lines));
  }
}

// Includes replaced under its name is taken: a symlink switched to a new folder, and a file
// system mounted over it (which the system does not tell the watch of).
// The exceptions' loads are said like any list's, with the lines that cover nothing counted;
// their file's removal is said, its absence never.
TEST(EngineReports, TheExceptionsLoadSaysWhatCoversNothingAndTheirRemoval) {
  ListFolder folder;
  folder.WriteExceptions("// ours\nA=a.example\nB=user@b.example\nC=/no/host\n");
  std::mutex mutex;
  std::vector<std::string> said;
  WebAddressTestSettings settings = NoCounting(folder);
  settings.reportLoad = [&](std::string_view line, bool) {
    std::string text(line);
    if (text.find("Exceptions") == std::string::npos) return;
    const std::size_t in = text.find(" in "), ms = text.find(" ms");
    if (in != std::string::npos && ms != std::string::npos) text.replace(in, ms - in, " in N");
    std::lock_guard<std::mutex> lock(mutex);
    said.push_back(text);
  };
  const auto saidNow = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return said;
  };
  TWebAddressTest engine(settings);
  EXPECT_EQ(saidNow(), (Lines{"list " + platform::NativePath("Includes\\Exceptions.wql") +
                              " loaded: 4 lines, 1 entries in N ms; 2 lines "
                              "cover nothing (wqltool check names them)"}));
  folder.RemoveExceptions();
  std::string text;
  ASSERT_TRUE(Eventually([&] {
    engine.TestAddress("url=http://a.example/", text);
    return saidNow().size() == 2;
  }));
  EXPECT_EQ(saidNow()[1], "list " + platform::NativePath("Includes\\Exceptions.wql") +
                              " removed: its list is empty");
}

TEST(EngineFolders, AReplacedIncludesFolderIsTaken) {
  ListFolder base;
  const fs::path includes = base.Dir() / "Includes";
  fs::remove_all(includes);
  const fs::path a = base.Dir() / "release-a", b = base.Dir() / "release-b";
  fs::create_directories(a);
  fs::create_directories(b);
  std::error_code linked;
  fs::create_directory_symlink(a, includes, linked);
  if (linked) GTEST_SKIP() << "no symbolic links here: " << linked.message();
  base.Write(TDetectionKind::dkDomain, "old.example=Old\n");
  WebAddressTestSettings settings = NoCounting(base);
  settings.listFolderCheckMillis = 200;
  TWebAddressTest engine(settings);
  ASSERT_TRUE(Eventually([&] { return engine.WatchingLists(); }));
  std::string text;
  ASSERT_EQ(engine.TestAddress("domain=www.old.example", text), 200);
  const auto takes = [&](const std::string& query) {
    return Eventually([&] {
      engine.TestAddress("url=x", text);
      return engine.TestAddress(query, text) == 200;
    });
  };

  // The new release's list, written before the switch (a stamp in the past, still); the switch
  // is one rename of a new link over the old.
  WriteListAt(b / "Domains.wql", "switched.example=Switched\n", std::chrono::minutes(60));
  fs::create_directory_symlink(b, base.Dir() / "Includes.new");
  fs::rename(base.Dir() / "Includes.new", includes);
  EXPECT_TRUE(takes("domain=www.switched.example"));

#ifdef __linux__
  const std::string mount = "mount -t tmpfs qltest '" + b.string() + "' 2>/dev/null";
  if (std::system(mount.c_str()) != 0) return;  // no mounts allowed here
  WriteListAt(b / "Domains.wql", "mounted.example=Mounted\n", std::chrono::minutes(30));
  EXPECT_TRUE(takes("domain=www.mounted.example"));
  const std::string umount = "umount '" + b.string() + "'";
  EXPECT_EQ(std::system(umount.c_str()), 0);
#endif
}

// A load beyond the index's limits is refused whole and said once, naming the file and the
// limit; a load within them is taken.
TEST(EngineLimits, AListBeyondTheLimitsIsRefusedAndSaid) {
  ListFolder folder;
  SaidLines said("refused");
  WebAddressTestSettings settings = NoCounting(folder);
  settings.listMaxValueBytes = 16;
  settings.listMaxBytes = 64;
  TWebAddressTest engine(settings);
  std::string text;
  struct Case {
    TDetectionKind kind;
    std::string plain;
    std::string query;
    std::string said;  // empty: taken
  } cases[] = {
      {TDetectionKind::dkDomain, "fits.example=Fits\n", "domain=www.fits.example", ""},
      {TDetectionKind::dkDomain, "a-value-too-long.example=Long\nshort.example=Short\n",
       "domain=www.short.example",
       "qorvWebTestLists: Includes/Domains.wql refused: a value of 24 bytes is longer than "
       "the index holds (16 bytes)"},
      {TDetectionKind::dkURL,
       "A=one.example\nB=two.example\nC=three.example\nD=four.example\nE=five.example\n"
       "F=six.example\n",
       "url=http://www.one.example/",
       "qorvWebTestLists: Includes/URL-Blacklist.wql refused: its values take 70 bytes, more "
       "than the index holds (64 bytes)"},
      {TDetectionKind::dkCookie, "a-cookie-domain-too-long.example=Long\n",
       "cookie=a-cookie-domain-too-long.example",
       "qorvWebTestLists: Includes/Cookies.wql refused: a value of 33 bytes is longer than "
       "the index holds (16 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    said.Clear();
    folder.Write(c.kind, c.plain);
    engine.UpdateLists();
    engine.UpdateLists();  // nothing changed: nothing more said
    EXPECT_EQ(engine.TestAddress(c.query, text), c.said.empty() ? 200 : 204);
    EXPECT_EQ(said.Lines(),
              c.said.empty() ? std::vector<std::string>{} : std::vector<std::string>{Said(c.said)});
  }
}

// A list loaded again answers as one loaded once from the new text alone, whatever it held.
TEST(LoadedList, AReloadAnswersAsAFreshLoadOfTheNewText) {
  std::mt19937 rng(7);
  for (ListShape shape : {ListShape::kContained, ListShape::kContaining, ListShape::kLines}) {
    const bool swap = shape != ListShape::kLines;
    LoadedList reloaded;
    for (int load = 0; load < 60; ++load) {
      // Small loads and now and then a larger one, with repeats of lines loaded before.
      std::string text;
      const int lines = load % 10 == 0 ? 40 : 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < lines; ++i) {
        const std::string host = RandomHost(rng);
        text += swap ? host + "=N" + std::to_string(rng() % 7) + "\n"
                     : "N" + std::to_string(rng() % 7) + "=" + host + "\n";
      }
      reloaded.Load(shape, text, swap);
      LoadedList fresh;
      fresh.Load(shape, text, swap);
      ASSERT_EQ(reloaded.Entries(), fresh.Entries());
      for (int q = 0; q < 20; ++q) {
        const std::string host = AsciiUpper(RandomHost(rng));
        const std::string url = "HTTP://WWW." + host + "/P1";
        const std::size_t hostEnd = 11 + host.size();
        if (shape == ListShape::kContained) {
          EXPECT_EQ(reloaded.FirstIn(url, 7, hostEnd), fresh.FirstIn(url, 7, hostEnd)) << url;
        }
        if (shape == ListShape::kContaining) {
          EXPECT_EQ(reloaded.FirstContaining(host), fresh.FirstContaining(host)) << host;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The engine's answers against plain scans of the lists, over random lists and queries.

std::string RandomHost(std::mt19937& rng) {
  static const char* labels[] = {"a", "b", "ab", "ba", "www", "x1", "paypal", "ebay"};
  static const char* tlds[] = {"com", "de", "example", "co.uk"};
  std::string h;
  const int n = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < n; ++i) h += std::string(labels[rng() % 8]) + ".";
  return h + tlds[rng() % 4];
}

std::string RandomListText(std::mt19937& rng, bool urls) {
  std::string text;
  const int n = static_cast<int>(rng() % 12);
  for (int i = 0; i < n; ++i) {
    const std::string name =
        std::string("N") + std::to_string(rng() % 5) + (rng() % 4 == 0 ? "/x" : "");
    std::string value = RandomHost(rng);
    if (rng() % 3 == 0) value += "/p" + std::to_string(rng() % 3);
    if (rng() % 4 == 0) value = (rng() % 2 ? "." : "/") + value;
    if (rng() % 5 == 0) value = "http://" + value;
    if (urls)
      text += name + "=" + value;
    else
      text += value + "=" + name;
    text += (rng() % 2) ? "\r\n" : "\n";
  }
  return text;
}

std::string RandomQuery(std::mt19937& rng) {
  static const char* kinds[] = {"url", "URL", "domain", "cookie", "bogus", ""};
  std::string q = kinds[rng() % 6];
  if (rng() % 20 != 0) q += "=";
  switch (rng() % 4) {
    case 0:
      q += RandomHost(rng);
      break;
    case 1:
      q += "http://" + RandomHost(rng) + "/" + RandomHost(rng) + "/p" + std::to_string(rng() % 3);
      break;
    case 2:
      q += "https://u@" + RandomHost(rng) + ":80/p1";
      break;
    default:
      q += "www." + RandomHost(rng);
      break;
  }
  return q;
}

TEST(EngineDifferential, AgreesWithPlainScansOverRandomListsAndReloads) {
  std::mt19937 rng(2024);
  for (int round = 0; round < 25; ++round) {
    ListFolder folder;
    reference::ListScanReference ref;
    for (int k = 0; k < 4; ++k) {
      const std::string text = RandomListText(rng, k >= 2);
      folder.Write(static_cast<TDetectionKind>(k), text);
      ref.Load(static_cast<TDetectionKind>(k), text);
    }
    TWebAddressTest engine(NoCounting(folder));
    for (int reload = 0; reload < 8; ++reload) {
      for (int q = 0; q < 150; ++q) {
        const std::string query = RandomQuery(rng);
        std::string a, b;
        ASSERT_EQ(engine.TestAddress(query, a), ref.Test(query, b)) << query;
        ASSERT_EQ(a, b) << query;
        // The verdict names the entries a plain scan finds, with their lines in the file.
        std::vector<std::string> named;
        for (const ListHit& hit : engine.Judge(query).lists)
          named.push_back(hit.entry + "@" + std::to_string(hit.line));
        ASSERT_EQ(named, ref.Found(query)) << query;
      }
      // A new version of one list, which replaces the old.
      const int k = static_cast<int>(rng() % 3);
      const std::string text = RandomListText(rng, k == 2);
      folder.Write(static_cast<TDetectionKind>(k), text);
      ref.Load(static_cast<TDetectionKind>(k), text);
      engine.UpdateLists();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Concurrency

TEST_F(Engine, ConcurrentQueriesGiveTheAnswersOfLoneQueries) {
  TWebAddressTest engine(NoCounting(folder_));
  std::mt19937 rng(7);
  std::vector<std::string> queries;
  for (int i = 0; i < 300; ++i) queries.push_back(RandomQuery(rng));
  queries.push_back("url=http://www.evil.example/mybank.example/");
  std::map<std::string, std::pair<int, std::string>> expected;
  for (const auto& q : queries) {
    std::string text;
    const int status = engine.TestAddress(q, text);
    expected[q] = {status, text};
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round)
        for (std::size_t i = t; i < queries.size(); i += 1) {
          std::string text;
          const int status = engine.TestAddress(queries[i], text);
          if (expected.at(queries[i]) != std::make_pair(status, text)) ++mismatches;
        }
    });
  // Meanwhile the unchanged lists are touched again and again: each URL query reloads them,
  // and since a reload of the same file makes the same list, every answer stays the same.
  for (int i = 0; i < 20; ++i) {
    folder_.Touch(static_cast<TDetectionKind>(i % 4));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// ---------------------------------------------------------------------------------------------
// Counters

class Counting : public Engine {
 protected:
  // POSIX: a store file of the test's own. Windows has one system registry: the counters found
  // there are put aside for the test and put back afterwards, so a run leaves them as it found
  // them.
  void SetUp() override {
    Engine::SetUp();
    if (platform::DefaultRegistryStorePath().empty()) {
      if (auto key = StatsKey(); key) {
        for (const auto& name : key->ValueNames()) {
          saved_.emplace_back(name, *key->Query(name));
          key->DeleteValue(name);
        }
      }
      return;
    }
    store_ = fs::temp_directory_path() /
             ("ql_counters_" +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".db");
    platform::SetRegistryStorePath(store_.string());
  }
  void TearDown() override {
    if (platform::DefaultRegistryStorePath().empty()) {
      if (auto key = StatsKey(); key) {
        for (const auto& name : key->ValueNames()) key->DeleteValue(name);
        for (const auto& [name, value] : saved_) key->Set(name, value.type, value.data);
      }
      return;
    }
    platform::SetRegistryStorePath("");
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(store_.string() + suffix, ec);
  }
  // The counters' key in the view the engine counts in.
  static std::optional<platform::RegistryKey> StatsKey() {
    return platform::RegistryKey::Create(
        platform::RegHive::LocalMachine, kStatsKeyPath,
        platform::KEY_ALL_ACCESS | platform::Registry32BitViewBits());
  }
  std::string Stats(TWebAddressTest& engine) {
    std::string text;
    engine.GetStatsText(text);
    return text;
  }
  fs::path store_;
  std::vector<std::pair<std::string, platform::RegValue>> saved_;
};

TEST_F(Counting, CountsEveryDetectionInTheRegistry) {
  WebAddressTestSettings s;
  s.baseDir = folder_.Base();
  TWebAddressTest engine(s);
  EXPECT_EQ(Stats(engine),
            "Cookies=0\r\nDomains=0\r\nURLs=0\r\nFake Banks=0\r\nSuspected Phishings=0\r\n");
  std::string text;
  engine.TestAddress("cookie=tracker.example.com", text);
  engine.TestAddress("cookie=tracker.example.com", text);
  engine.TestAddress("url=http://www.evil.example/", text);                 // Domains and URLs
  engine.TestAddress("url=http://www.evil.example/mybank.example/", text);  // all three
  engine.TestAddress("domain=nothing.example", text);
  EXPECT_EQ(Stats(engine),
            "Cookies=2\r\nDomains=2\r\nURLs=2\r\nFake Banks=0\r\nSuspected Phishings=1\r\n");
}

TEST_F(Counting, CoveredQueriesCountNothing) {
  folder_.WriteExceptions("Evil=evil.example\nCrumbs=tracker.example.com\n");
  WebAddressTestSettings s;
  s.baseDir = folder_.Base();
  TWebAddressTest engine(s);
  std::string text;
  engine.TestAddress("cookie=tracker.example.com", text);
  engine.TestAddress("url=http://www.evil.example/", text);                 // Domains and URLs
  engine.TestAddress("url=http://www.evil.example/mybank.example/", text);  // and phishing
  engine.TestAddress("domain=www.evil.example", text);
  EXPECT_EQ(Stats(engine),
            "Cookies=0\r\nDomains=0\r\nURLs=0\r\nFake Banks=0\r\nSuspected Phishings=0\r\n");
  engine.TestAddress("url=http://mybank.example.attacker.example/", text);  // not covered
  EXPECT_EQ(Stats(engine),
            "Cookies=0\r\nDomains=0\r\nURLs=0\r\nFake Banks=0\r\nSuspected Phishings=1\r\n");
}

TEST_F(Counting, WrapsAndReplacesCountersOfAnotherType) {
  {
    auto key = StatsKey();
    ASSERT_TRUE(key.has_value());
    key->SetDword("Domains", 4294967295u);
    key->SetString("Cookies", "12");
    key->SetDword("Fake Banks", 7);
  }
  WebAddressTestSettings s;
  s.baseDir = folder_.Base();
  TWebAddressTest engine(s);
  EXPECT_EQ(
      Stats(engine),
      "Cookies=0\r\nDomains=4294967295\r\nURLs=0\r\nFake Banks=7\r\nSuspected Phishings=0\r\n");
  std::string text;
  engine.TestAddress("domain=www.evil.example", text);
  engine.TestAddress("cookie=ads.example.net", text);
  EXPECT_EQ(Stats(engine),
            "Cookies=1\r\nDomains=0\r\nURLs=0\r\nFake Banks=7\r\nSuspected Phishings=0\r\n");
  auto key = platform::RegistryKey::Open(platform::RegHive::LocalMachine, kStatsKeyPath,
                                         platform::KEY_READ | platform::Registry32BitViewBits());
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->Query("Cookies")->type, platform::RegType::Dword);
}

TEST_F(Counting, ConcurrentDetectionsAreAllCounted) {
  WebAddressTestSettings s;
  s.baseDir = folder_.Base();
  TWebAddressTest engine(s);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        std::string text;
        engine.TestAddress("url=http://www.evil.example/", text);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(Stats(engine),
            "Cookies=0\r\nDomains=200\r\nURLs=200\r\nFake Banks=0\r\nSuspected Phishings=0\r\n");
}

}  // namespace
}  // namespace ql
