// The list engine against the plain scans: random list texts, a random sequence of loads and
// reloads, and queries; every answer must be the plain scan's to the byte.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/ListCipher.h"
#include "fuzz/FoldText.h"
#include "tests/reference/ListScanReference.h"
#include "webtest/WebAddressTest.h"

namespace fs = std::filesystem;
using namespace ql;

namespace {

const fs::path& Folder() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() /
                 ("ql_engine_fuzz_" +
                  std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(d / "Includes");
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(Folder(), ec);
    });
    return d;
  }();
  return dir;
}

const char* const kFileNames[] = {"Cookies.wql", "Domains.wql", "URL-Blacklist.wql",
                                  "GoodBanks.wql"};

// What hosts, ports and paths are made of.
constexpr char kAlphabet[] = "ab.c/=\nw.x/:@\rAB";

std::string Fold(const std::string& raw) {
  return fuzz::FoldOnto(raw, kAlphabet);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string key = *ListKeyTextFromHex(kDefaultListKeyHex);
  for (const char* name : kFileNames) fs::remove(Folder() / "Includes" / name);
  reference::ListScanReference ref;
  // The engine starts on an empty folder, so that every write below is a load that replaces its
  // list, as the plain scans do.
  WebAddressTestSettings settings;
  settings.baseDir = (Folder() / "").string();
  settings.countDetections = false;
  settings.watchLists = false;
  // A file rewritten in place is taken once it has been still for this long, by its change time
  // as well as its stamp: every write here is whole when UpdateLists runs, so none is waited for.
  settings.listStillMillis = 0;
  TWebAddressTest engine(settings);
  std::string history;  // what was loaded, in order, for the report of a mismatch
  // Every write gets a stamp of its own, later than the one before and well in the past, so
  // that each counts as a change and as still.
  auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (int op = 0; op < 12 && in.remaining_bytes() > 0; ++op) {
    if (in.ConsumeIntegralInRange(0, 2) == 0) {
      const int k = in.ConsumeIntegralInRange(0, 3);
      const std::string text = Fold(in.ConsumeRandomLengthString(256));
      const fs::path path = Folder() / "Includes" / kFileNames[k];
      std::ofstream(path, std::ios::binary | std::ios::trunc) << EncipherListBytes(text, key);
      stamp += std::chrono::seconds(1);
      fs::last_write_time(path, stamp);
      ref.Load(static_cast<TDetectionKind>(k), text);
      history += std::string(kFileNames[k]) + " loaded: \"" + text + "\"\n";
      engine.UpdateLists();
      continue;
    }
    static const char* const kKinds[] = {"url=http://", "domain=", "cookie=", "url=HTTPS://"};
    const std::string query =
        kKinds[in.ConsumeIntegralInRange(0, 3)] + Fold(in.ConsumeRandomLengthString(64));
    std::string got, want;
    const int gotStatus = engine.TestAddress(query, got);
    const int wantStatus = ref.Test(query, want);
    if (gotStatus != wantStatus || got != want) {
      std::fprintf(stderr, "%squery %s: engine %d %s, plain scan %d %s\n", history.c_str(),
                   query.c_str(), gotStatus, got.c_str(), wantStatus, want.c_str());
      std::abort();
    }
    // The verdict names the entries the plain scan finds, with their lines in the file.
    std::vector<std::string> named;
    for (const ListHit& hit : engine.Judge(query).lists)
      named.push_back(hit.entry + "@" + std::to_string(hit.line));
    if (named != ref.Found(query)) {
      std::fprintf(stderr, "%squery %s: the verdict names other entries than the plain scan\n",
                   history.c_str(), query.c_str());
      std::abort();
    }
  }
  return 0;
}
