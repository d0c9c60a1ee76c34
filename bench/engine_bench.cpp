// Address test engine at block-list scale: 1,000,000-line Domains and URL-Blacklist lists and a
// 100,000-line Cookies list, queried through the index and, as the baseline, by the plain scan
// from the first entry that the index replaces. Also the load of a 1,000,000-line file and the
// scaling from one thread to two; and a list made to collide in the index's hash under a fixed
// seed against a random list of the same size; the URL query beside an exceptions list; and the
// verdict route's value and JSON beside the plain answer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/Fnv1a.h"
#include "crypto/ListCipher.h"
#include "support/AsciiText.h"
#include "tests/reference/ListScanReference.h"
#include "webtest/ExceptionList.h"
#include "webtest/ListSnapshot.h"
#include "webtest/VerdictJson.h"
#include "webtest/WebAddressTest.h"

namespace fs = std::filesystem;
using namespace ql;

namespace {

constexpr int kListLines = 1000000;
constexpr int kCookieLines = 100000;

std::string Label(std::mt19937& rng, int minLen, int maxLen) {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(minLen + rng() % (maxLen - minLen + 1), 'a');
  for (char& c : s) c = alphabet[rng() % 36];
  return s;
}

std::string Host(std::mt19937& rng) {
  static const char* tlds[] = {"com", "net", "org", "de", "co.uk", "info", "ru", "example"};
  std::string h;
  if (rng() % 3 == 0) h = Label(rng, 2, 6) + ".";
  return h + Label(rng, 5, 14) + "." + tlds[rng() % 8];
}

// Peak resident memory of the process, in MiB (Linux).
double ResidentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

struct Fixture {
  fs::path dir;
  std::vector<std::string> listedHosts;
  std::vector<std::string> urlQueries, domainQueries, cookieQueries;

  Fixture() {
    dir = fs::temp_directory_path() / "ql_engine_bench";
    fs::create_directories(dir / "Includes");
    std::mt19937 rng(42);
    const std::string key = *ListKeyTextFromHex(kDefaultListKeyHex);
    auto write = [&](const char* name, const std::string& plain) {
      std::ofstream(dir / "Includes" / name, std::ios::binary) << EncipherListBytes(plain, key);
    };
    std::string domains, urls, cookies;
    for (int i = 0; i < kListLines; ++i) {
      const std::string h = Host(rng);
      if (i % 1000 == 0) listedHosts.push_back(h);
      domains += h + "=Product " + std::to_string(i % 997) + "\r\n";
    }
    for (int i = 0; i < kListLines; ++i)
      urls += "Kit " + std::to_string(i % 991) + "=http://" + Host(rng) + "/" + Label(rng, 3, 10) +
              "/" + Label(rng, 3, 10) + ".php\r\n";
    for (int i = 0; i < kCookieLines; ++i) cookies += Host(rng) + "=Tracker\r\n";
    write("Domains.wql", domains);
    write("URL-Blacklist.wql", urls);
    write("Cookies.wql", cookies);
    write("DomainsOnly.wql", domains);

    // A realistic mix: most addresses are clean, one in ten is on a list.
    for (int i = 0; i < 1000; ++i) {
      const bool listed = i % 10 == 0;
      const std::string host =
          listed ? "www." + listedHosts[rng() % listedHosts.size()] : "www." + Host(rng);
      urlQueries.push_back("url=https://" + host + "/" + Label(rng, 3, 12) +
                           "/index.html?q=" + Label(rng, 2, 8));
      domainQueries.push_back("domain=" + host);
      cookieQueries.push_back("cookie=" +
                              (listed ? listedHosts[rng() % listedHosts.size()] : Host(rng)));
    }
  }
};

Fixture& Data() {
  static Fixture f;
  return f;
}

TWebAddressTest& Engine() {
  static TWebAddressTest engine([] {
    WebAddressTestSettings s;
    s.baseDir = (Data().dir / "").string();
    s.countDetections = false;
    return s;
  }());
  return engine;
}

// The plain scan over the lists as the engine loaded them.
const reference::ListScanReference& Reference() {
  static const reference::ListScanReference r = [] {
    reference::ListScanReference ref;
    for (int k = 0; k < 3; ++k) {
      const auto kind = static_cast<TDetectionKind>(k);
      ref.LoadEntries(kind, Engine().Lists(kind));
    }
    return ref;
  }();
  return r;
}

void RunQueries(benchmark::State& state, const std::vector<std::string>& queries) {
  TWebAddressTest& engine = Engine();
  std::size_t i = state.thread_index();
  std::string text;
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine.TestAddress(queries[i++ % queries.size()], text));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_UrlQuery(benchmark::State& state) {
  RunQueries(state, Data().urlQueries);
}
// The verdict route's work for the same queries: the verdict value and its JSON, beside
// BM_UrlQuery (the plain answer of the same value).
void BM_UrlVerdict(benchmark::State& state) {
  TWebAddressTest& engine = Engine();
  const std::vector<std::string>& queries = Data().urlQueries;
  std::size_t i = state.thread_index();
  for (auto _ : state) {
    benchmark::DoNotOptimize(VerdictJson(engine.Judge(queries[i++ % queries.size()])));
  }
  state.SetItemsProcessed(state.iterations());
}

// The same URL queries with an exceptions list beside the same lists (linked, not copied):
// arg 0, a file of comments only; arg 1, 2,000 host and address entries of which none covers a
// query, so that every query pays the look-up and then the whole test. Against BM_UrlQuery,
// which runs without an exceptions file.
TWebAddressTest& EngineWithExceptions(bool entries) {
  static std::unique_ptr<TWebAddressTest> engines[2];
  std::unique_ptr<TWebAddressTest>& engine = engines[entries ? 1 : 0];
  if (engine) return *engine;
  const fs::path dir = Data().dir / (entries ? "exceptions" : "exceptions_comments");
  fs::remove_all(dir);
  fs::create_directories(dir / "Includes");
  for (const char* name : {"Domains.wql", "URL-Blacklist.wql", "Cookies.wql"})
    fs::create_hard_link(Data().dir / "Includes" / name, dir / "Includes" / name);
  std::string plain = "// exceptions\r\n";
  std::mt19937 rng(7);
  for (int i = 0; entries && i < 2000; ++i)
    plain += "Ours " + std::to_string(i) + "=" + (i % 2 ? "https://" : "") + Host(rng) +
             (i % 2 ? "/" + Label(rng, 3, 10) + "/" : "") + "\r\n";
  std::ofstream(dir / "Includes" / "Exceptions.wql", std::ios::binary)
      << EncipherListBytes(plain, *ListKeyTextFromHex(kDefaultListKeyHex));
  WebAddressTestSettings s;
  s.baseDir = (dir / "").string();
  s.countDetections = false;
  engine = std::make_unique<TWebAddressTest>(s);
  return *engine;
}

// The exceptions' look-up alone, over the same queries and 2,000 entries.
void BM_ExceptionLookUp(benchmark::State& state) {
  std::string plain;
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i)
    plain += "Ours " + std::to_string(i) + "=" + (i % 2 ? "https://" : "") + Host(rng) +
             (i % 2 ? "/" + Label(rng, 3, 10) + "/" : "") + "\r\n";
  const ExceptionList list = ExceptionList::FromText(plain);
  const std::vector<std::string>& queries = Data().urlQueries;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string_view q = queries[i++ % queries.size()];
    benchmark::DoNotOptimize(list.Covering(ExceptionQuery::kUrl, q.substr(4)));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_UrlQueryWithExceptions(benchmark::State& state) {
  TWebAddressTest& engine = EngineWithExceptions(state.range(0) != 0);
  const std::vector<std::string>& queries = Data().urlQueries;
  std::size_t i = 0;
  std::string text;
  for (auto _ : state)
    benchmark::DoNotOptimize(engine.TestAddress(queries[i++ % queries.size()], text));
  state.SetItemsProcessed(state.iterations());
}

// The part of a URL query that looks at the list files, the exceptions too (one status look-up
// each), to see whether one changed: a system call per file, whatever the lists hold.
void BM_ListFileCheck(benchmark::State& state) {
  TWebAddressTest& engine = Engine();
  for (auto _ : state) engine.UpdateLists();
}
void BM_DomainQuery(benchmark::State& state) {
  RunQueries(state, Data().domainQueries);
}
void BM_CookieQuery(benchmark::State& state) {
  RunQueries(state, Data().cookieQueries);
}

void RunLinear(benchmark::State& state, const std::vector<std::string>& queries) {
  const reference::ListScanReference& ref = Reference();
  std::size_t i = 0;
  std::string text;
  for (auto _ : state) benchmark::DoNotOptimize(ref.Test(queries[i++ % queries.size()], text));
  state.SetItemsProcessed(state.iterations());
}

void BM_UrlQueryLinearScan(benchmark::State& state) {
  RunLinear(state, Data().urlQueries);
}
void BM_DomainQueryLinearScan(benchmark::State& state) {
  RunLinear(state, Data().domainQueries);
}
void BM_CookieQueryLinearScan(benchmark::State& state) {
  RunLinear(state, Data().cookieQueries);
}

// Loading one 1,000,000-line Domains file: decipher, parse, expand, index.
void BM_Load1MLineDomainsFile(benchmark::State& state) {
  const fs::path dir = Data().dir / "load";
  fs::create_directories(dir / "Includes");
  fs::copy_file(Data().dir / "Includes" / "DomainsOnly.wql", dir / "Includes" / "Domains.wql",
                fs::copy_options::overwrite_existing);
  double grown = 0;
  for (auto _ : state) {
    const double before = ResidentMiB();
    WebAddressTestSettings s;
    s.baseDir = (dir / "").string();
    s.countDetections = false;
    auto engine = std::make_unique<TWebAddressTest>(s);
    grown = ResidentMiB() - before;
    benchmark::DoNotOptimize(engine.get());
    state.PauseTiming();
    engine.reset();
    state.ResumeTiming();
  }
  state.counters["resident_growth_MiB"] = grown;
}

// ---------------------------------------------------------------------------------------------
// A hostile list: values chosen so that, under a fixed hash seed, every key's home slot falls in
// the first 1/128 of the table (linear probing then walks one long cluster on every insert and
// every look-up), against random values of the same number and shape. The list is built for the
// seed that the index once had fixed; the index now draws its seed per process.

constexpr int kHostileLines = 50000;

// The index's key hash of a one-segment value under a seed (see ListIndex.cpp), and the slot it
// calls home in a table of the given size.
std::size_t HomeUnderSeed(std::uint64_t seed, std::string_view value, std::size_t slots) {
  std::uint64_t h = kFnv1a64Offset ^ seed;
  for (char c : value) h = Fnv1a64Step(h, static_cast<unsigned char>(c));
  h ^= 0x9e3779b97f4a7c15ull;
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ull;
  h ^= h >> 32;
  return static_cast<std::size_t>((static_cast<unsigned __int128>(h) * slots) >> 64);
}

struct HostileLists {
  std::string collidingText, randomText;
  std::vector<std::string> collidingUrls, randomUrls;
  HostileLists() {
    std::mt19937 rng(11);
    const std::size_t slots = static_cast<std::size_t>(kHostileLines) * 10 / 7 + 1;
    const std::uint64_t fixedSeed = 0;  // the index's hashes as they were before the seed
    const auto value = [&] {
      static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
      std::string v(12, 'A');
      for (char& c : v) c = alphabet[rng() % 36];
      return v;
    };
    for (int i = 0; i < kHostileLines; ++i) {
      std::string v = value();
      while (HomeUnderSeed(fixedSeed, v, slots) >= slots / 128) v = value();
      collidingText += v + "=Hostile\n";
      std::string r = value();
      randomText += r + "=Random\n";
      if (i % 50 == 0) {
        collidingUrls.push_back("HTTP://" + v + "/INDEX.HTML");
        randomUrls.push_back("HTTP://" + r + "/INDEX.HTML");
      }
    }
  }
};

HostileLists& Hostile() {
  static HostileLists h;
  return h;
}

void RunHostileLoad(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    LoadedList list;
    benchmark::DoNotOptimize(list.Load(ListShape::kContained, text, true).entries);
  }
}
void RunHostileQueries(benchmark::State& state, const std::string& text,
                       const std::vector<std::string>& urls) {
  LoadedList list;
  list.Load(ListShape::kContained, text, true);
  std::size_t i = 0, found = 0;
  for (auto _ : state) {
    const std::string& url = urls[i++ % urls.size()];
    found += list.FirstIn(url, 7, url.find('/', 7)) ? 1 : 0;
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}
void BM_LoadRandomList(benchmark::State& state) {
  RunHostileLoad(state, Hostile().randomText);
}
void BM_LoadCollidingList(benchmark::State& state) {
  RunHostileLoad(state, Hostile().collidingText);
}
void BM_QueryRandomList(benchmark::State& state) {
  RunHostileQueries(state, Hostile().randomText, Hostile().randomUrls);
}
void BM_QueryCollidingList(benchmark::State& state) {
  RunHostileQueries(state, Hostile().collidingText, Hostile().collidingUrls);
}

}  // namespace

BENCHMARK(BM_Load1MLineDomainsFile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_UrlQuery)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_UrlQueryWithExceptions)->Arg(0)->Arg(1);
BENCHMARK(BM_ExceptionLookUp);
BENCHMARK(BM_UrlVerdict)->Threads(1)->UseRealTime();
BENCHMARK(BM_ListFileCheck);
BENCHMARK(BM_DomainQuery)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_CookieQuery)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_UrlQueryLinearScan)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_DomainQueryLinearScan)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_CookieQueryLinearScan)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_LoadRandomList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadCollidingList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryRandomList);
BENCHMARK(BM_QueryCollidingList);

BENCHMARK_MAIN();
