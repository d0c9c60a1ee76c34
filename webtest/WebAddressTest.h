// The address test engine: five enciphered list files and the exceptions, the cookie, domain and
// URL queries, and the detection counters in the registry. A query is judged by Judge into a
// value, the Verdict (Verdict.h): what matched, in which list and with which entry, and the
// trick the phishing analysis found; the design's routes answer with PlainAnswerOf of it, the
// verdict route with VerdictJson (VerdictJson.h). A query that an exception covers is answered
// as clean before any list is asked.
//
// Concurrency: every query may run on any number of threads at once. The lists are held in an
// immutable snapshot (ListSnapshot.h); a query takes the current one without a lock. Changed
// list files are read, deciphered and indexed by the loader on its own thread (ListLoader.h),
// which hands each new snapshot over as "prepared"; the next URL test (or list route) publishes
// it by swapping one pointer, and an explicit UpdateLists publishes what it loaded, so the lists
// never change within a query, and no query ever waits for a load. Every thread keeps its own
// reference to the snapshot it last used and takes the new one when the published version
// number changes. The phishing tables derived from the GoodBanks and
// GoodBankScripts lists belong to the snapshot and are built once per change of those lists. A
// URL test that finds a change under way waits for the loader up to listWaitMillis first.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Mutex.h"
#include "webtest/DetectionCounters.h"
#include "webtest/DetectionKind.h"
#include "webtest/ExceptionList.h"
#include "webtest/ListFile.h"
#include "webtest/Verdict.h"

namespace ql {

class ListLoader;
struct ListSnapshot;
struct CompactLists;

// Registry value names of the counters, by kind.
extern const std::array<std::string_view, kDetectionKindCount> DetectionStatNames;

// The counters' key under HKEY_LOCAL_MACHINE.
inline constexpr std::string_view kStatsKeyPath =
    "\\SOFTWARE\\Marrowick Limited\\Trevok - Quellor 2\\Stats\\Browser\\Detected\\";

// List files relative to the base folder, in loading order (one per kind), and whether the two
// sides of their lines are swapped on loading.
struct ListFileInfo {
  std::string_view fileName;
  bool swap;
};
extern const std::array<ListFileInfo, kDetectionKindCount> ListFiles;

// The exceptions an administrator keeps (ExceptionList.h), loaded after the five lists: a query
// they cover is answered as clean and counts nothing. Optional: without it nothing is excepted.
inline constexpr std::string_view kExceptionsFileName = "Includes\\Exceptions.wql";

// The exception that covered a query: its file (as messages name it, with the system's
// separator), its line there (from 1), and the entry as loaded (Name=Value, the value
// upper-cased and without its scheme).
struct ExceptionMatch {
  std::string file;
  std::size_t line = 0;
  std::string entry;
};

// The folder of the program file, ending in a path separator: where the Includes folder is
// looked for unless a setting names another.
std::string ListBaseDir();

struct WebAddressTestSettings {
  // Folder that holds the Includes folder, ending in a separator; empty: ListBaseDir().
  std::string baseDir;
  // The list key text (80 upper-case hex digits); empty: the built-in default.
  std::string keyText;
  // Whether detections are counted in the registry (off for tools that only judge).
  bool countDetections = true;
  // A changed list file is taken once it has not changed for this long, in milliseconds.
  int listStillMillis = 1000;
  // At start-up, how long list files that are still being written are waited for.
  int listStartupWaitMillis = 2000;
  // Learn of list changes from the system; off: every URL test looks at the files.
  bool watchLists = true;
  // How long a URL test that finds a list change under way waits for the loader, so that a
  // list written whole before the query is in effect for it (0: never waits).
  int listWaitMillis = 100;
  // How often a URL test looks for a list change under way: 0, at every URL test (one system
  // call each, so that a list installed before the query is in effect for it); more, at most
  // once in that many milliseconds, for bulk runs.
  int listLookMillis = 0;
  // A list file that could not be read is tried again after this long.
  int listRetryMillis = 3000;
  // How often the Includes folder is checked for having been replaced (a mount over it).
  int listFolderCheckMillis = 3000;
  // What one load of a list file may hold; a load beyond it is refused (and said on the debug
  // output): 2 GiB - 1 bytes of values in all, 16 MiB - 1 bytes for one value.
  std::size_t listMaxBytes = (std::size_t{1} << 31) - 1;
  std::size_t listMaxValueBytes = (std::size_t{1} << 24) - 1;
  // Most questions one "POST /verdicts" exchange may ask; more are refused whole (413).
  std::size_t maxVerdictsPerExchange = 256;
  // Where problems of the engine's own work are said (a detection that could not be counted);
  // unset: standard error.
  std::function<void(std::string_view)> reportProblem;
  // Where each load of a list file is said, one line each: taken (file, lines, entries, ms)
  // or why not (unreadable, over a limit, still being written, missing). Unset: nowhere.
  std::function<void(std::string_view line, bool taken)> reportLoad;
};

class TWebAddressTest {
 public:
  // Loads every list file present.
  explicit TWebAddressTest(WebAddressTestSettings settings = {});
  ~TWebAddressTest();
  TWebAddressTest(const TWebAddressTest&) = delete;
  TWebAddressTest& operator=(const TWebAddressTest&) = delete;

  // Judges one query "KIND=VALUE": everything found, counted once (Verdict.h).
  Verdict Judge(std::string_view query);
  // Answers one query "KIND=VALUE": the HTTP status code, and the verdict in text; the plain
  // answer of Judge.
  int TestAddress(std::string_view query, std::string& text);
  // The counters as "Name=Count" lines, each ended by CR LF.
  void GetStatsText(std::string& text);

  // Loads every list file that is newer than its last load and whole and still, now, on the
  // calling thread, and publishes the result.
  void UpdateLists();
  // Counts one detection of the kind; a count that cannot be written is kept and written later
  // (DetectionCounters.h), so this never throws and never changes a verdict.
  void CountDetection(TDetectionKind kind);
  // Writes counts kept after a failure, at most every few seconds; cheap when none are kept.
  void RetryKeptCounts();
  // Says (once, through reportProblem) when the counters cannot be opened; for start-up.
  void CheckCounters();

  // The exception that covers a query "KIND=VALUE" (a cookie, domain or URL query), if any.
  std::optional<ExceptionMatch> ExceptionCovering(std::string_view query) const;

  // The three tests in the design's terms: true on a match, with the product ("n/a" without
  // one) and, for a URL, the kinds found; each counts what it finds, as Judge does.
  bool TestCookie(std::string_view value, std::string& product);
  bool TestDomain(std::string_view value, std::string& product);
  bool TestURL(std::string_view value, std::string& product, TDetectionKinds& found);

  // The entries of one list as loaded (Name=Value lines, in list order), and the modification
  // time of its file at its last load (0 before the first).
  std::vector<std::string> Lists(TDetectionKind kind) const;
  double ListDates(TDetectionKind kind) const;

  // Lets go of the lists this thread last queried. A thread that may wait long for its next
  // query (a connection thread going back to accept connections) calls it, so that it does not
  // keep lists alive that a reload has replaced; its next query takes the current ones.
  void ReleaseThreadSnapshot() const;

  // The version of the lists as the compact form carries it: it changes with every published
  // snapshot. Takes a change the loader has read first, as a URL test would.
  std::string ListsVersion();
  // The Domains and URL-Blacklist lists in their compact forms (CompactLists.h), built once
  // for each published snapshot, by the first caller that asks for it.
  std::shared_ptr<const CompactLists> CompactForm();
  // The settings the engine was made with.
  const WebAddressTestSettings& Settings() const { return FSettings; }

  // Whether the engine learns of list changes from the system (false: URL tests look).
  bool WatchingLists() const;
  // Whether the loader has read a change that the next URL test will publish.
  bool ListsPrepared() const { return FHasPrepared.load(std::memory_order_acquire); }
  // Whether every snapshot of the lists that was replaced has been freed (none is waiting for
  // a query thread to let go of it).
  bool ReplacedListsFreed() const;

 private:
  // The three tests, adding what they find to the verdict and counting it.
  void JudgeCookie(std::string_view value, Verdict& verdict);
  void JudgeDomain(std::string_view value, Verdict& verdict);
  void JudgeURL(std::string_view value, Verdict& verdict);

  using SnapshotPtr = std::shared_ptr<const ListSnapshot>;
  // The current snapshot, as this thread last took it; valid until this thread's next call.
  const ListSnapshot& Current() const;
  SnapshotPtr Published() const;
  // Publishes next unless a newer snapshot is published already.
  void Publish(SnapshotPtr next);
  // Takes the snapshot the loader prepared, if any, and publishes it.
  void PublishPrepared();
  // The first exception that covers the query, if any (at once none while there are none).
  std::optional<ExceptionEntry> Covering(ExceptionQuery kind, std::string_view value) const;
  // Whether an exception covers the query; if so, it is the verdict's exception.
  bool Except(ExceptionQuery kind, std::string_view value, Verdict& verdict) const;
  // Takes a change the loader has read, as a URL test would: the snapshot published then.
  SnapshotPtr LatestPublished();
  // The lists' version of a snapshot, as the compact form carries it.
  std::string VersionOf(const SnapshotPtr& snap) const;

  const WebAddressTestSettings FSettings;
  const std::uint64_t FId;
  DetectionCounters FCounters;
  std::atomic<std::uint64_t> FVersion{0};
  // FSnapshotMutex guards the published and prepared pointers, held only to copy or swap them:
  // queries take it only after FVersion or FHasPrepared changed and use their thread's copy.
  mutable platform::Mutex FSnapshotMutex;
  SnapshotPtr FSnapshot QL_GUARDED_BY(FSnapshotMutex);
  SnapshotPtr FPrepared QL_GUARDED_BY(FSnapshotMutex);
  std::atomic<bool> FHasPrepared{false};
  // What sets this engine's list versions apart from an earlier engine's (its start and number).
  const std::string FStartId;
  // The compact form of one snapshot (by its lists' version); built under FCompactMutex, which
  // only the compact-form requests take.
  mutable platform::Mutex FCompactMutex;
  std::shared_ptr<const CompactLists> FCompact QL_GUARDED_BY(FCompactMutex);
  // Declared last: its thread hands snapshots to the members above until it has stopped.
  std::unique_ptr<ListLoader> FLoader;
};

}  // namespace ql
