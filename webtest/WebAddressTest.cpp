#include "webtest/WebAddressTest.h"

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

static_assert(kListCount == kDetectionKindCount + 1,
              "one list per detection kind, then the exceptions");
constexpr std::size_t kExceptionsList = kDetectionKindCount;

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
  for (std::size_t k = 0; k < kDetectionKindCount; ++k) {
    const ListShape shape = k == 0   ? ListShape::kContaining
                            : k <= 2 ? ListShape::kContained
                                     : ListShape::kLines;
    specs[k] = {ListFiles[k].fileName, shape, ListFiles[k].swap};
  }
  specs[kExceptionsList] = {kExceptionsFileName, ListShape::kExceptions, false, true};
  return specs;
}

// The settings as the engine keeps them: the folder and the key filled in where left empty.
WebAddressTestSettings Completed(WebAddressTestSettings settings) {
  if (settings.baseDir.empty()) settings.baseDir = ListBaseDir();
  if (settings.keyText.empty()) settings.keyText = *ListKeyTextFromHex(kDefaultListKeyHex);
  return settings;
}

// Where the engine says the problems of its own work: reportProblem, or standard error.
DetectionCounters::Report ProblemReport(
    const std::function<void(std::string_view)>& reportProblem) {
  if (reportProblem) return reportProblem;
  return [](std::string_view problem) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(problem.size()), problem.data());
    std::fflush(stderr);
  };
}

// What of the engine's settings the loader of its lists follows.
ListLoaderSettings LoaderSettingsOf(const WebAddressTestSettings& s) {
  return {.baseDir = s.baseDir,
          .keyText = s.keyText,
          .stillMillis = s.listStillMillis,
          .startupWaitMillis = s.listStartupWaitMillis,
          .watch = s.watchLists,
          .retryMillis = s.listRetryMillis,
          .folderCheckMillis = s.listFolderCheckMillis,
          .limits = {.maxBytes = s.listMaxBytes, .maxValueBytes = s.listMaxValueBytes},
          .lookMillis = s.listLookMillis,
          .report = s.reportLoad};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Engine

TWebAddressTest::TWebAddressTest(WebAddressTestSettings settings)
    : FSettings(Completed(std::move(settings))),
      FId(g_nextEngineId.fetch_add(1)),
      FCounters(DetectionStatNames, kStatsKeyPath, ProblemReport(FSettings.reportProblem)),
      FStartId(StartIdOf(FId)) {
  const auto prepared = [this](SnapshotPtr next) {
    {
      platform::MutexLock lock(FSnapshotMutex);
      FPrepared = std::move(next);
    }
    FHasPrepared.store(true, std::memory_order_release);
  };
  FLoader = std::make_unique<ListLoader>(LoaderSettingsOf(FSettings), FileSpecs(), prepared);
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
  if (!next) return;
  SnapshotPtr old, superseded;
  bool installed = false;
  {
    platform::MutexLock lock(FSnapshotMutex);
    if (FSnapshot && FSnapshot->generation >= next->generation) {
      superseded = std::move(next);
    } else {
      old = std::exchange(FSnapshot, std::move(next));
      installed = true;
      // A snapshot the loader prepared that is no newer than the one published now (an explicit
      // check took the same change, or a later one) would otherwise hold its lists until the
      // next URL test.
      if (FPrepared && FPrepared->generation <= FSnapshot->generation) {
        superseded = std::move(FPrepared);
        FHasPrepared.store(false, std::memory_order_relaxed);
      }
    }
    // The one published (handed over twice: prepared, and by an explicit check) is not retired:
    // the loader frees a retired snapshot once the retired list holds its last reference.
    if (superseded == FSnapshot) superseded.reset();
  }
  if (installed) FVersion.fetch_add(1, std::memory_order_acq_rel);
  // Freed by the loader's thread once no query thread holds them, not on the query's.
  if (FLoader) {
    FLoader->Retire(std::move(old));
    FLoader->Retire(std::move(superseded));
  }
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

bool TWebAddressTest::ReplacedListsFreed() const {
  return FLoader->RetiredFreed();
}

TWebAddressTest::SnapshotPtr TWebAddressTest::LatestPublished() {
  FLoader->NoteUrlTest(0);
  PublishPrepared();
  return Published();
}

std::string TWebAddressTest::VersionOf(const SnapshotPtr& snap) const {
  return FStartId + "-" + std::to_string(snap ? snap->generation : 0);
}

std::string TWebAddressTest::ListsVersion() {
  return VersionOf(LatestPublished());
}

std::shared_ptr<const CompactLists> TWebAddressTest::CompactForm() {
  const SnapshotPtr snap = LatestPublished();
  const std::string version = VersionOf(snap);
  // One build per snapshot: callers that come while it is built wait for it.
  platform::MutexLock lock(FCompactMutex);
  if (FCompact && FCompact->version == version) return FCompact;
  static const LoadedList kEmpty;
  const ExceptionList* exceptions = snap ? snap->lists[kExceptionsList].Exceptions() : nullptr;
  FCompact = BuildCompactLists(snap ? snap->lists[ListIndexOf(TDetectionKind::dkDomain)] : kEmpty,
                               snap ? snap->lists[ListIndexOf(TDetectionKind::dkURL)] : kEmpty,
                               version,
                               exceptions ? exceptions->NamedHosts()
                                          : std::vector<std::string_view>());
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

std::optional<ExceptionEntry> TWebAddressTest::Covering(ExceptionQuery kind,
                                                        std::string_view value) const {
  const ExceptionList* exceptions = Current().lists[kExceptionsList].Exceptions();
  if (exceptions == nullptr) return std::nullopt;
  return exceptions->Covering(kind, value);
}

namespace {

std::string EntryText(const ExceptionEntry& e) {
  return std::string(e.name) + "=" + std::string(e.value);
}

}  // namespace

bool TWebAddressTest::Except(ExceptionQuery kind, std::string_view value, Verdict& verdict) const {
  const std::optional<ExceptionEntry> e = Covering(kind, value);
  if (!e) return false;
  ExceptionHit hit;
  hit.entry = EntryText(*e);
  hit.file = "Includes/Exceptions.wql";  // as a verdict names list files
  hit.line = e->line;
  verdict.exception = std::move(hit);
  return true;
}

std::optional<ExceptionMatch> TWebAddressTest::ExceptionCovering(std::string_view query) const {
  ExceptionQuery kind = ExceptionQuery::kUrl;
  switch (QueryKindOf(query)) {
    case QueryKind::kCookie:
      kind = ExceptionQuery::kCookie;
      break;
    case QueryKind::kDomain:
      kind = ExceptionQuery::kDomain;
      break;
    case QueryKind::kUrl:
      break;
    case QueryKind::kNoEquals:
    case QueryKind::kUnknown:
      return std::nullopt;
  }
  const std::optional<ExceptionEntry> e = Covering(kind, query.substr(query.find('=') + 1));
  if (!e) return std::nullopt;
  return ExceptionMatch{platform::NativePath(kExceptionsFileName), e->line, EntryText(*e)};
}

namespace {

// The list files as a verdict names them, by kind: those of ListFiles, with "/" after the
// folder.
constexpr std::array<std::string_view, kDetectionKindCount> kVerdictFileNames = {
    "Includes/Cookies.wql", "Includes/Domains.wql", "Includes/URL-Blacklist.wql",
    "Includes/GoodBanks.wql", "Includes/GoodBankScripts.wql"};

std::string_view ListFileName(TDetectionKind kind) {
  return kVerdictFileNames[static_cast<std::size_t>(kind)];
}

ListHit HitOf(TDetectionKind kind, const ListFind& find, ListEntryDetail detail) {
  ListHit hit;
  hit.list = kind;
  hit.product = std::string(find.name);
  hit.entry = std::move(detail.entry);
  hit.file = ListFileName(kind);
  hit.line = detail.fileLine;
  hit.onHost = detail.inSpan;
  return hit;
}

// The host proper (HostProper) within an upper-cased address whose host the engine takes as
// text[hostBegin, hostEnd).
void OwnHostSpan(std::string_view text, std::size_t hostBegin, std::size_t hostEnd,
                 std::size_t& begin, std::size_t& end) {
  const std::string_view host = HostProper(text.substr(hostBegin, hostEnd - hostBegin));
  begin = static_cast<std::size_t>(host.data() - text.data());
  end = begin + host.size();
}

}  // namespace

Verdict TWebAddressTest::Judge(std::string_view query) {
  Verdict verdict;
  verdict.query = std::string(query);
  verdict.kind = QueryKindOf(query);
  const std::string_view value = query.substr(query.find('=') + 1);
  switch (verdict.kind) {
    case QueryKind::kCookie:
      JudgeCookie(value, verdict);
      break;
    case QueryKind::kUrl:
      JudgeURL(value, verdict);
      break;
    case QueryKind::kDomain:
      JudgeDomain(value, verdict);
      break;
    case QueryKind::kNoEquals:
    case QueryKind::kUnknown:
      return verdict;
  }
  Decide(verdict);
  return verdict;
}

void TWebAddressTest::JudgeCookie(std::string_view value, Verdict& verdict) {
  if (Except(ExceptionQuery::kCookie, value, verdict)) return;
  std::string h = AsciiUpper(value);
  std::size_t p = FindFirst(h, "://");
  if (p != std::string::npos) h.erase(0, p + 3);
  p = h.find('/');
  if (p != std::string::npos) h.erase(p);
  p = h.find('@');
  if (p != std::string::npos) h.erase(0, p + 1);
  if (StartsWithIgnoreCase(h, "www.")) h.erase(0, 4);

  const LoadedList& list = Current().lists[ListIndexOf(TDetectionKind::dkCookie)];
  const std::optional<ListFind> find = list.FindContaining(h);
  if (!find) return;
  verdict.lists.push_back(
      HitOf(TDetectionKind::dkCookie, *find, list.Detail(*find, h, 0, h.size(), 0, h.size())));
  CountDetection(TDetectionKind::dkCookie);
}

void TWebAddressTest::JudgeDomain(std::string_view value, Verdict& verdict) {
  if (Except(ExceptionQuery::kDomain, value, verdict)) return;
  const std::string t = AsciiUpper(value);
  const LoadedList& list = Current().lists[ListIndexOf(TDetectionKind::dkDomain)];
  const std::optional<ListFind> find = list.FindIn(t, 0, t.size());
  if (!find) return;
  ListHit hit =
      HitOf(TDetectionKind::dkDomain, *find, list.Detail(*find, t, 0, t.size(), 0, t.size()));
  hit.onHost = true;  // a domain query names a host
  verdict.lists.push_back(std::move(hit));
  CountDetection(TDetectionKind::dkDomain);
}

void TWebAddressTest::JudgeURL(std::string_view value, Verdict& verdict) {
  // What a URL test does about the files: the loader has read any change already, or is at it
  // and is waited for (up to a bound); what it built is taken here. Where no watch runs, the
  // files are looked at.
  FLoader->NoteUrlTest(FSettings.listWaitMillis);
  PublishPrepared();
  // Anything raised from here on ends the test with what it had reached.
  try {
    if (Except(ExceptionQuery::kUrl, value, verdict)) return;
    const std::string full = AsciiUpper(value);
    const std::size_t scheme = FindFirst(full, "://");
    if (scheme == std::string::npos) return;
    const std::size_t hostBegin = scheme + 3;
    const std::size_t hostEnd = std::min(full.find('/', hostBegin), full.size());

    const ListSnapshot& snap = Current();
    // Both lists are asked about the address at once, each for its own first match.
    constexpr TDetectionKind kinds[] = {TDetectionKind::dkDomain, TDetectionKind::dkURL};
    const LoadedList* lists[] = {&snap.lists[ListIndexOf(kinds[0])],
                                 &snap.lists[ListIndexOf(kinds[1])]};
    std::optional<ListFind> finds[2];
    LoadedList::FindInEach(lists, 2, full, hostBegin, hostEnd, finds);
    if (finds[0] || finds[1]) {
      std::size_t ownBegin = 0, ownEnd = 0;
      OwnHostSpan(full, hostBegin, hostEnd, ownBegin, ownEnd);
      for (std::size_t i = 0; i < 2; ++i) {
        if (!finds[i]) continue;
        verdict.lists.push_back(
            HitOf(kinds[i], *finds[i],
                  lists[i]->Detail(*finds[i], full, hostBegin, hostEnd, ownBegin, ownEnd)));
        CountDetection(kinds[i]);
      }
    }
    TSpoofingKind spoof = TSpoofingKind::skNone;
    SpoofingFindings findings;
    if (CheckURLSpoofing(*snap.tables, full, spoof, findings)) {
      verdict.spoofing = spoof;
      verdict.findings = std::move(findings);
      CountDetection(TDetectionKind::dkPhishing);
    }
  } catch (const std::exception&) {  // the URL test absorbs its failures: what was found so
                                     // far is the answer
  }
}

namespace {

// The product and the findings of a verdict as the three tests report them.
bool Reported(const Verdict& verdict, std::string& product, TDetectionKinds* found) {
  product = "n/a";
  if (found != nullptr) *found = 0;
  if (verdict.lists.empty() && verdict.spoofing == TSpoofingKind::skNone) return false;
  product = ProductOf(verdict);
  if (found != nullptr) {
    for (const ListHit& hit : verdict.lists) *found |= KindFlag(hit.list);
    if (verdict.spoofing != TSpoofingKind::skNone) *found |= KindFlag(TDetectionKind::dkPhishing);
  }
  return true;
}

}  // namespace

bool TWebAddressTest::TestCookie(std::string_view value, std::string& product) {
  Verdict verdict;
  JudgeCookie(value, verdict);
  return Reported(verdict, product, nullptr);
}

bool TWebAddressTest::TestDomain(std::string_view value, std::string& product) {
  Verdict verdict;
  JudgeDomain(value, verdict);
  return Reported(verdict, product, nullptr);
}

bool TWebAddressTest::TestURL(std::string_view value, std::string& product,
                              TDetectionKinds& found) {
  Verdict verdict;
  JudgeURL(value, verdict);
  return Reported(verdict, product, &found);
}

int TWebAddressTest::TestAddress(std::string_view query, std::string& text) {
  PlainAnswer answer = PlainAnswerOf(Judge(query));
  text = std::move(answer.text);
  return answer.status;
}

}  // namespace ql
