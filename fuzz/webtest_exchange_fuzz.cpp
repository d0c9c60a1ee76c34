// The whole exchange on raw bytes: request framing, the built-in routes, the address-test routes
// and the engine over a small fixed list set (enciphered into a scratch folder once), run in
// memory as a connection runs it. Besides the sanitizers' findings, what every answer must
// satisfy: nothing, or a status line "HTTP/1.0 " with three digits; and where the header block
// is there, a Content-length that is the size of the body that follows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "crypto/ListCipher.h"
#include "httpd/kvoWebThreads.h"
#include "platform/Registry.h"
#include "webtest/qorvWebTestWebThread.h"

namespace {

namespace fs = std::filesystem;

struct Fixture {
  Fixture() {
    dir =
        fs::temp_directory_path() / ("ql_exchange_fuzz_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir / "Includes");
    // "/stats" reads the counters: from a store of its own.
    ql::platform::SetRegistryStorePath((dir / "registry.db").string());
    const std::string key = *ql::ListKeyTextFromHex(ql::kDefaultListKeyHex);
    const std::pair<const char*, const char*> lists[] = {
        {"Cookies.wql", "tracker.example.com=Example Tracker\n"},
        {"Domains.wql", "malware.example=Example Malware Host\nbad.example.net=Bad Net\n"},
        {"URL-Blacklist.wql", "Example Kit=http://exploit.example.com/kit/landing.php\n"},
        {"GoodBanks.wql", "ebay.com=eBay\npaypal.com=PayPal\nexamplebank.com=Example Bank\n"},
    };
    for (const auto& [name, plain] : lists)
      std::ofstream(dir / "Includes" / name, std::ios::binary) << ql::EncipherListBytes(plain, key);
    ql::WebAddressTestSettings settings;
    settings.baseDir = (dir / "").string();
    settings.countDetections = false;
    engine = std::make_shared<ql::TWebAddressTest>(settings);
    ql::HttpDaemonSettings limits;
    limits.maxLogLines = 64;  // the log grows with every run otherwise
    probe = std::make_unique<ql::HttpExchangeProbe>(limits);
    std::shared_ptr<ql::TWebAddressTest> shared = engine;
    // The handler value the service's listener holds.
    handler = ql::WebTestHandler(shared, probe->Log());
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  std::shared_ptr<ql::TWebAddressTest> engine;
  std::unique_ptr<ql::HttpExchangeProbe> probe;
  ql::HttpHandler handler;
};

void Check(const std::string& answer) {
  if (answer.empty()) return;
  if (answer.size() < 14 || answer.compare(0, 9, "HTTP/1.0 ") != 0) std::abort();
  for (std::size_t i = 9; i < 12; ++i)
    if (answer[i] < '0' || answer[i] > '9') std::abort();
  if (answer.compare(12, 2, "\r\n") != 0) std::abort();
  constexpr std::string_view kEnd = "Server: Trevok Quellor 2.0\r\n\r\n";
  const std::size_t end = answer.find(kEnd);
  if (end == std::string::npos) return;
  const std::size_t length = answer.rfind("\r\nContent-length: ", end);
  if (length == std::string::npos) std::abort();
  const std::size_t body = end + kEnd.size();
  if (std::strtoull(answer.c_str() + length + 18, nullptr, 10) != answer.size() - body)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  Check(
      fixture.probe->Run(fixture.handler, std::string(reinterpret_cast<const char*>(data), size)));
  return 0;
}
