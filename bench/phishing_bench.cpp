// Speed of the phishing analysis: URL verdicts per second on one core with the built-in tables,
// over a mixed set of addresses (mostly ordinary ones, some of the protected brands, some
// tricks), as typed and upper-cased as the engine passes them. The baseline is the same analysis
// with the pass-by-pass percent decoder, measured in the same run; the ratio is printed last.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "phishing/qxPhishing.h"
#include "support/AsciiText.h"
#include "tests/reference/PercentDecodeReference.h"

namespace ql {
namespace {

// Builds 1000 addresses: 700 ordinary, 200 of brands and 100 tricks. The generator starts from the
// fixed seed 7, so repeated runs of one build time the same list.
std::vector<std::string> MixedUrls() {
  const std::vector<std::string> words = {"news",  "shop",   "mail", "login", "account", "images",
                                          "video", "search", "blog", "help",  "forum",   "docs"};
  const std::vector<std::string> tlds = {"com", "org", "net", "de", "co.uk", "fr", "info"};
  std::mt19937 random(7);
  const auto pick = [&](const std::vector<std::string>& v) { return v[random() % v.size()]; };
  const auto number = [&] { return std::to_string(random() % 10000); };

  std::vector<std::string> urls;
  for (int i = 0; i < 700; ++i) {  // ordinary addresses
    const std::string host =
        (random() % 2 ? "www." : pick(words) + ".") + pick(words) + number() + "." + pick(tlds);
    switch (random() % 6) {
      case 0:
        urls.push_back("http://" + host + "/");
        break;
      case 1:
        urls.push_back("https://" + host + "/" + pick(words) + "/" + number() + ".html");
        break;
      case 2:
        urls.push_back("http://" + host + "/search?q=" + pick(words) + "%20" + pick(words) +
                       "&lang=en&page=" + number());
        break;
      case 3:
        // The address in the query is percent-encoded, which gives the decoder four escapes to
        // undo in one URL.
        urls.push_back("https://" + host + "/redirect?url=http%3A%2F%2F" + pick(words) +
                       ".example." + pick(tlds) + "%2F" + pick(words));
        break;
      case 4:
        urls.push_back("http://" + host + "/" + pick(words) + "/" + pick(words) + "/index.php?id=" +
                       number() + "&ref=" + pick(words) + "&sid=0f3a9c" + number());
        break;
      default:
        // Remainder 5 lands here. This shape makes its own host and leaves the one drawn above
        // unused.
        urls.push_back("https://cdn" + number() + ".static-" + pick(words) + ".net/assets/" +
                       pick(words) + "-" + number() + ".js?v=" + number());
    }
  }
  const std::vector<std::string> brand = {
      "https://www.paypal.com/cgi-bin/webscr?cmd=_login-run",
      "https://www.paypal.com/us/signin",
      "http://signin.ebay.de/ws/eBayISAPI.dll?SignIn&ru=http%3A%2F%2Fwww.ebay.de%2F",
      "http://www.ebay.co.uk/itm/123456789",
      "https://www.volksbank.de/banking-private/login.html",
      "https://secunia.com/advisories/12345/",
      "http://cgi.ebay.com/ws/eBayISAPI.dll?ViewItem&item=1234",
      "https://online.wamu.com/wamu/login/home.asp",
  };
  // The index wraps round, so each of the 8 brand addresses goes in 25 times.
  for (int i = 0; i < 200; ++i) urls.push_back(brand[i % brand.size()]);
  // One of these is encoded twice: "%2541" decodes to "%41" and that to "A", so a single decoding
  // pass does not reach the plain text.
  const std::vector<std::string> tricky = {
      "http://paypal.com.secure-login.example.net/webscr?cmd=_login",
      "http://paypal.com.account@192.168.10.5/cgi-bin/webscr",
      "http://xn--pypal-4ve.com/signin",
      "http://p&#1072;ypal.com/signin",
      "http://example.org/paypal.com/login.html",
      "http://www.paypal.com/r?u=http://evil.example.org/",
      "http://evil.example.org/cgi-bin/webscr?cmd=_login",
      "http://evil.example.org/x?%20onmouseover=alert(1)",
      "http://evil%2Eexample%2Eorg%2Fpaypal%2Ecom%2F%2541%2561",
      "http://www.example.com/go?to=//www.paypal.com.evil.net/",
  };
  for (int i = 0; i < 100; ++i) urls.push_back(tricky[i % tricky.size()]);
  // Without the shuffle the three groups would be checked one after another, in long runs of like
  // addresses, instead of as a mix.
  std::shuffle(urls.begin(), urls.end(), random);
  return urls;
}

// Built on the first call and then shared, so the benchmarks work on one list and its making stays
// outside their timed loops.
const std::vector<std::string>& Urls() {
  static const std::vector<std::string> urls = MixedUrls();
  return urls;
}

// Made from Urls() in the same order, so the two forms differ in letter case alone and their rates
// can be compared.
const std::vector<std::string>& UpperUrls() {
  static const std::vector<std::string> urls = [] {
    std::vector<std::string> v;
    for (const std::string& u : Urls()) v.push_back(AsciiUpper(u));
    return v;
  }();
  return urls;
}

// Upper picks the form of the addresses and Literal the decoder. The decoder goes in as an
// argument, so both variants run the same CheckURLSpoofingWith and differ in the decoding step
// alone.
template <bool Upper, bool Literal>
void BM_Verdicts(benchmark::State& state) {
  const std::vector<std::string>& urls = Upper ? UpperUrls() : Urls();
  const PhishingTables& tables = DefaultPhishingTables();
  const detail::PercentDecoder decoder =
      Literal ? &reference::PercentDecodeLiteral : &PercentDecode;
  // The sum is handed to DoNotOptimize after the loop; without that use the compiler could drop
  // the calls being timed.
  std::size_t suspects = 0;
  for (auto _ : state) {
    for (const std::string& url : urls) {
      TSpoofingKind kind;
      suspects += detail::CheckURLSpoofingWith(tables, url, kind, decoder);
    }
  }
  benchmark::DoNotOptimize(suspects);
  // One iteration checks the whole list, so the items are verdicts: 50 iterations over 1000
  // addresses count as 50,000. This call also creates the items_per_second counter that
  // RateReporter reads.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * urls.size()));
}

// PrintRatios looks the rates up by these names. The baseline must keep the fast run's name plus
// "/literal_percent_decode", or its ratio is silently left out.
BENCHMARK(BM_Verdicts<false, false>)->Name("Verdicts/as_typed");
BENCHMARK(BM_Verdicts<true, false>)->Name("Verdicts/upper_cased");
BENCHMARK(BM_Verdicts<false, true>)->Name("Verdicts/as_typed/literal_percent_decode");
BENCHMARK(BM_Verdicts<true, true>)->Name("Verdicts/upper_cased/literal_percent_decode");

// The console report, remembering the rate of each run for the ratios at the end.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto it = run.counters.find("items_per_second");
      // Runs without the counter are passed over, and a later run of the same name replaces the
      // earlier rate.
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
    // The base class still prints the usual table; this override merely listens in.
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    for (const char* form : {"as_typed", "upper_cased"}) {
      const std::string fast = std::string("Verdicts/") + form;
      const auto f = rates_.find(fast);
      const auto l = rates_.find(fast + "/literal_percent_decode");
      // A ratio needs both rates, and a benchmark filter on the command line may have left one of
      // them out.
      if (f == rates_.end() || l == rates_.end()) continue;
      // With rates of 2,000,000 and 500,000 this prints 2.00 M verdicts/s, 4.0x and 0.500 M/s.
      std::printf("%-12s %.2f M verdicts/s, %.1fx the literal percent decoder (%.3f M/s)\n", form,
                  f->second / 1e6, f->second / l->second, l->second / 1e6);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace
}  // namespace ql

// Written out instead of BENCHMARK_MAIN because the reporter has to be passed in and asked for its
// ratios after the runs.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has taken the flags it knows out of argv, so whatever is left is a mistake.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ql::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
