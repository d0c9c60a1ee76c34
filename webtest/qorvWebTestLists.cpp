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

static_assert(kListCount == kDetectionKindCount + 1,
              "one list per detection kind, then the exceptions");
constexpr std::size_t kExceptionsList = kDetectionKindCount;

// The snapshot's list for a detection kind: they are kept in the order of the kinds.
constexpr std::size_t ListIndexOf(TDetectionKind kind) {
  return static_cast<std::size_t>(kind);
}

std::atomic<std::uint64_t> g_nextEngineId{1};

std::array<ListFileSpec, kListCount> FileSpecs() {
  std::array<ListFileSpec, kListCount> specs{};
  for (std::size_t k = 0; k < kDetectionKindCount; ++k) {
    const ListShape shape = k == 0   ? ListShape::kContaining
                            : k <= 2 ? ListShape::kContained
                                     : ListShape::kLines;
    specs[k] = {ListFiles[k].fileName, shape, ListFiles[k].swap};
  }
  specs[kExceptionsList] = {kExceptionsFileName, ListShape::kExceptions, false, true};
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
      }) {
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

bool TWebAddressTest::Excepted(ExceptionQuery kind, std::string_view value) const {
  const ExceptionList* exceptions = Current().lists[kExceptionsList].Exceptions();
  return exceptions != nullptr && exceptions->Covering(kind, value).has_value();
}

std::optional<ExceptionMatch> TWebAddressTest::ExceptionCovering(std::string_view query) const {
  const std::size_t eq = query.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string kind = AsciiUpper(query.substr(0, eq));
  ExceptionQuery k = ExceptionQuery::kUrl;
  if (kind == "COOKIE")
    k = ExceptionQuery::kCookie;
  else if (kind == "DOMAIN")
    k = ExceptionQuery::kDomain;
  else if (kind != "URL")
    return std::nullopt;
  const ExceptionList* exceptions = Current().lists[kExceptionsList].Exceptions();
  if (exceptions == nullptr) return std::nullopt;
  const std::optional<ExceptionEntry> e = exceptions->Covering(k, query.substr(eq + 1));
  if (!e) return std::nullopt;
  return ExceptionMatch{platform::NativePath(kExceptionsFileName), e->line,
                        std::string(e->name) + "=" + std::string(e->value)};
}

bool TWebAddressTest::TestCookie(std::string_view value, std::string& product) {
  product = "n/a";
  if (Excepted(ExceptionQuery::kCookie, value)) return false;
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
  if (Excepted(ExceptionQuery::kDomain, value)) return false;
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
    if (Excepted(ExceptionQuery::kUrl, value)) return false;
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
