#include "webtest/qorvWebTestLists.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "crypto/ListCipher.h"
#include "phishing/qxPhishing.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/ThreadSlot.h"
#include "support/AsciiText.h"
#include "webtest/CompactLists.h"
#include "webtest/ListLoader.h"
#include "webtest/ListSnapshot.h"

namespace ql {

const std::array<std::string_view, kDetectionKindCount> DetectionStatNames = {
    "Cookies", "Domains", "URLs", "Fake Banks", "Suspected Phishings"};

const std::array<ListFileInfo, kDetectionKindCount> ListFiles = {{
    {"Includes\\Cookies.wql", true},
    {"Includes\\Domains.wql", true},
    {"Includes\\URL-Blacklist.wql", false},
    {"Includes\\GoodBanks.wql", false},
    {"Includes\\GoodBankScripts.wql", false},
}};

std::string ListBaseDir() {
  return platform::ProgramDirectory();
}

namespace {

static_assert(kListCount == kDetectionKindCount, "one list per detection kind");

// The snapshot's list for a detection kind: they are kept in the order of the kinds.
constexpr std::size_t ListIndexOf(TDetectionKind kind) {
  return static_cast<std::size_t>(kind);
}

std::atomic<std::uint64_t> g_nextEngineId{1};

// What sets this engine's list versions apart from those of an engine before it (another run
// of the program starts its generations again): its start time and number, in hex.
std::string StartIdOf(std::uint64_t engineId) {
  const auto millis = static_cast<std::uint64_t>(platform::NowLocalDateTime() * 86400000.0);
  char text[40];
  std::snprintf(text, sizeof text, "%llx.%llx", static_cast<unsigned long long>(millis),
                static_cast<unsigned long long>(engineId));
  return text;
}

std::array<ListFileSpec, kListCount> FileSpecs() {
  std::array<ListFileSpec, kListCount> specs{};
  for (std::size_t k = 0; k < kListCount; ++k) {
    const ListShape shape = k == 0   ? ListShape::kContaining
                            : k <= 2 ? ListShape::kContained
                                     : ListShape::kLines;
    specs[k] = {ListFiles[k].fileName, shape, ListFiles[k].swap};
  }
  return specs;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Engine

TWebAddressTest::TWebAddressTest(WebAddressTestSettings settings)
    : FSettings([&] {
        if (settings.baseDir.empty()) settings.baseDir = ListBaseDir();
        if (settings.keyText.empty()) settings.keyText = *ListKeyTextFromHex(kDefaultListKeyHex);
        return settings;
      }()),
      FId(g_nextEngineId.fetch_add(1)),
      FCounters(DetectionStatNames, kStatsKeyPath, [this](std::string_view problem) {
        if (FSettings.reportProblem) {
          FSettings.reportProblem(problem);
        } else {
          std::fprintf(stderr, "%.*s\n", static_cast<int>(problem.size()), problem.data());
          std::fflush(stderr);
        }
      }),
      FStartId(StartIdOf(FId)) {
  ListLoaderSettings ls;
  ls.baseDir = FSettings.baseDir;
  ls.keyText = FSettings.keyText;
  ls.stillMillis = FSettings.listStillMillis;
  ls.startupWaitMillis = FSettings.listStartupWaitMillis;
  ls.watch = FSettings.watchLists;
  ls.retryMillis = FSettings.listRetryMillis;
  ls.folderCheckMillis = FSettings.listFolderCheckMillis;
  ls.limits.maxBytes = FSettings.listMaxBytes;
  ls.limits.maxValueBytes = FSettings.listMaxValueBytes;
  ls.lookMillis = FSettings.listLookMillis;
  ls.report = FSettings.reportLoad;
  FLoader = std::make_unique<ListLoader>(std::move(ls), FileSpecs(), [this](SnapshotPtr next) {
    {
      platform::MutexLock lock(FSnapshotMutex);
      FPrepared = std::move(next);
    }
    FHasPrepared.store(true, std::memory_order_release);
  });
  Publish(FLoader->Start());
}

TWebAddressTest::~TWebAddressTest() {
  FLoader.reset();  // its thread ends before the snapshots it hands over go
}

TWebAddressTest::SnapshotPtr TWebAddressTest::Published() const {
  platform::MutexLock lock(FSnapshotMutex);
  return FSnapshot;
}

void TWebAddressTest::Publish(SnapshotPtr next) {
  SnapshotPtr old;
  {
    platform::MutexLock lock(FSnapshotMutex);
    if (!next || (FSnapshot && FSnapshot->generation >= next->generation)) return;
    old = std::exchange(FSnapshot, std::move(next));
  }
  FVersion.fetch_add(1, std::memory_order_acq_rel);
  // Freed by the loader's thread once no query thread holds it.
  if (FLoader) FLoader->Retire(std::move(old));
}

void TWebAddressTest::PublishPrepared() {
  if (!FHasPrepared.load(std::memory_order_acquire)) return;
  SnapshotPtr next;
  {
    platform::MutexLock lock(FSnapshotMutex);
    FHasPrepared.store(false, std::memory_order_relaxed);
    next = std::move(FPrepared);
  }
  Publish(std::move(next));
}

namespace {

// The snapshot a thread last used, and of which engine and version it is.
struct SnapshotCache {
  std::uint64_t engine = 0;
  std::uint64_t version = 0;
  std::shared_ptr<const ListSnapshot> snap;
};

SnapshotCache& ThreadSnapshotCache() {
  static const platform::ThreadSlot<SnapshotCache> slot;
  return slot.Get();
}

}  // namespace

void TWebAddressTest::ReleaseThreadSnapshot() const {
  SnapshotCache& cache = ThreadSnapshotCache();
  if (cache.engine == FId) cache = {};
}

const ListSnapshot& TWebAddressTest::Current() const {
  // Each thread keeps the snapshot it last used and takes the shared one again only when a
  // reload has published a new one, so queries do not contend on the reference count.
  SnapshotCache& cache = ThreadSnapshotCache();
  const std::uint64_t v = FVersion.load(std::memory_order_acquire);
  if (cache.engine != FId || cache.version != v || !cache.snap) {
    cache.snap = Published();
    cache.engine = FId;
    cache.version = v;
  }
  return *cache.snap;
}

void TWebAddressTest::UpdateLists() {
  Publish(FLoader->CheckNow());
}

std::string TWebAddressTest::ListsVersion() {
  FLoader->NoteUrlTest(0);
  PublishPrepared();
  const SnapshotPtr snap = Published();
  return FStartId + "-" + std::to_string(snap ? snap->generation : 0);
}

std::shared_ptr<const CompactLists> TWebAddressTest::CompactForm() {
  FLoader->NoteUrlTest(0);
  PublishPrepared();
  const SnapshotPtr snap = Published();
  const std::string version = FStartId + "-" + std::to_string(snap ? snap->generation : 0);
  // One build per snapshot: callers that come while it is built wait for it.
  platform::MutexLock lock(FCompactMutex);
  if (FCompact && FCompact->version == version) return FCompact;
  static const LoadedList kEmpty;
  FCompact = BuildCompactLists(snap ? snap->lists[ListIndexOf(TDetectionKind::dkDomain)] : kEmpty,
                               snap ? snap->lists[ListIndexOf(TDetectionKind::dkURL)] : kEmpty,
                               version);
  return FCompact;
}

bool TWebAddressTest::WatchingLists() const {
  return FLoader->Watching();
}

std::vector<std::string> TWebAddressTest::Lists(TDetectionKind kind) const {
  return Current().lists[ListIndexOf(kind)].Entries();
}

double TWebAddressTest::ListDates(TDetectionKind kind) const {
  return Current().files[static_cast<std::size_t>(kind)].date;
}

// ---------------------------------------------------------------------------------------------
// Counters

void TWebAddressTest::CountDetection(TDetectionKind kind) {
  if (FSettings.countDetections) FCounters.Count(static_cast<std::size_t>(kind));
}

void TWebAddressTest::RetryKeptCounts() {
  FCounters.Retry(platform::MonotonicMillis());
}

void TWebAddressTest::CheckCounters() {
  if (FSettings.countDetections) FCounters.Check();
}

void TWebAddressTest::GetStatsText(std::string& text) {
  FCounters.StatsText(text);
}

// ---------------------------------------------------------------------------------------------
// Queries

bool TWebAddressTest::TestCookie(std::string_view value, std::string& product) {
  product = "n/a";
  std::string h = AsciiUpper(value);
  std::size_t p = FindFirst(h, "://");
  if (p != std::string::npos) h.erase(0, p + 3);
  p = h.find('/');
  if (p != std::string::npos) h.erase(p);
  p = h.find('@');
  if (p != std::string::npos) h.erase(0, p + 1);
  if (StartsWithIgnoreCase(h, "www.")) h.erase(0, 4);

  const auto name = Current().lists[ListIndexOf(TDetectionKind::dkCookie)].FirstContaining(h);
  if (!name) return false;
  product = std::string(*name);
  CountDetection(TDetectionKind::dkCookie);
  return true;
}

bool TWebAddressTest::TestDomain(std::string_view value, std::string& product) {
  product = "n/a";
  const std::string t = AsciiUpper(value);
  const auto name = Current().lists[ListIndexOf(TDetectionKind::dkDomain)].FirstIn(t, 0, t.size());
  if (!name) return false;
  product = std::string(*name);
  CountDetection(TDetectionKind::dkDomain);
  return true;
}

bool TWebAddressTest::TestURL(std::string_view value, std::string& product,
                              TDetectionKinds& found) {
  // What a URL test does about the files: the loader has read any change already, or is at it
  // and is waited for (up to a bound); what it built is taken here. Where no watch runs, the
  // files are looked at.
  FLoader->NoteUrlTest(FSettings.listWaitMillis);
  PublishPrepared();
  product = "n/a";
  found = 0;
  bool result = false;
  // Anything raised from here on ends the test with what it had reached.
  try {
    const std::string full = AsciiUpper(value);
    const std::size_t scheme = FindFirst(full, "://");
    if (scheme == std::string::npos) return false;
    const std::size_t hostBegin = scheme + 3;
    const std::size_t hostEnd = std::min(full.find('/', hostBegin), full.size());

    const ListSnapshot& snap = Current();
    // Both lists are asked about the address at once, each for its own first match.
    constexpr TDetectionKind kinds[] = {TDetectionKind::dkDomain, TDetectionKind::dkURL};
    const LoadedList* lists[] = {&snap.lists[ListIndexOf(kinds[0])],
                                 &snap.lists[ListIndexOf(kinds[1])]};
    std::optional<std::string_view> names[2];
    LoadedList::FirstInEach(lists, 2, full, hostBegin, hostEnd, names);
    for (std::size_t i = 0; i < 2; ++i) {
      if (!names[i]) continue;
      result = true;
      product = std::string(*names[i]);
      found |= KindFlag(kinds[i]);
      CountDetection(kinds[i]);
    }
    TSpoofingKind spoof = TSpoofingKind::skNone;
    if (CheckURLSpoofing(*snap.tables, full, spoof)) {
      result = true;
      product = std::string(SpoofingKindNames[static_cast<std::size_t>(spoof)]);
      found |= KindFlag(TDetectionKind::dkPhishing);
      CountDetection(TDetectionKind::dkPhishing);
    }
  } catch (const std::exception&) {  // the URL test absorbs its failures: what was found so
                                     // far is the answer
  }
  return result;
}

int TWebAddressTest::TestAddress(std::string_view query, std::string& text) {
  text = "0";
  const std::size_t eq = query.find('=');
  if (eq == std::string_view::npos) return 404;
  const std::string kind = AsciiUpper(query.substr(0, eq));
  const std::string value = AsciiUpper(query.substr(eq + 1));
  std::string product;
  if (kind == "COOKIE") {
    if (!TestCookie(value, product)) return 204;
    text = "product=" + product;
    return 200;
  }
  if (kind == "URL") {
    TDetectionKinds found = 0;
    if (!TestURL(value, product, found)) return 204;
    text = "product=" + product;
    if (found & KindFlag(TDetectionKind::dkPhishing)) text += "\r\nphishing=1";
    if (found & KindFlag(TDetectionKind::dkDomain)) text += "\r\ndomain=1";
    if (found & KindFlag(TDetectionKind::dkURL)) text += "\r\nurl=1";
    return 200;
  }
  if (kind == "DOMAIN") {
    if (!TestDomain(value, product)) return 204;
    text = "product=" + product;
    return 200;
  }
  return 400;
}

}  // namespace ql
