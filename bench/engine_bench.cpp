// Address test engine at block-list scale: 1,000,000-line Domains and URL-Blacklist lists and a
// 100,000-line Cookies list, queried through the index and, as the baseline, by the plain scan
// from the first entry that the index replaces. Also the load of a 1,000,000-line file and the
// scaling from one thread to two.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/ListCipher.h"
#include "support/AsciiText.h"
#include "tests/reference/ListScanReference.h"
#include "webtest/qorvWebTestLists.h"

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

// The part of a URL query that looks at the five list files (one status look-up each) to see
// whether one changed: a system call per file, whatever the lists hold.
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

}  // namespace

BENCHMARK(BM_Load1MLineDomainsFile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_UrlQuery)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_ListFileCheck);
BENCHMARK(BM_DomainQuery)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_CookieQuery)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_UrlQueryLinearScan)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_DomainQueryLinearScan)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_CookieQueryLinearScan)->Unit(benchmark::kMillisecond)->Iterations(20);

BENCHMARK_MAIN();
