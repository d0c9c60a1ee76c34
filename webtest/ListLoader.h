// Decides when the list files are taken, and builds the snapshots that hold them, off the query
// path.
//
// A list file is taken only when it is whole: its stamps, size and identity are the same before
// and after it is read, and either the watch saw its writer finish with it (renamed into the
// folder, or closed after writing, with nothing queued since) or it has not changed for
// stillMillis (a stamp ahead of the clock counts as still). Not changed means by its
// modification stamp, and for a file changed in place (the file of the last look, present ever
// since) by the later of that and its change stamp: a writer may set the first back while it is at
// work, the system sets the second at every change. A file that is not yet still is looked at again
// once it is, without waiting for another change. A file is taken again whenever it differs from
// the one last taken (platform::FileStatus::SameFileAs: its modification stamp in either direction,
// its change stamp, its size or its identity), so a file completed in place under the same
// modification stamp is taken whole; a load replaces its list: the list then holds the entries
// of the file as it is, in file order. A file that disappears leaves its list as it was, but
// for an optional one (the exceptions), whose list is emptied.
//
// A file that cannot be read (its mode forbids it, the system fails the read) is not taken: it
// is tried again when anything in the folder changes (its mode, say) and every retryMillis, and
// its reason is said on the debug output once per change of the file or of the reason. A load
// beyond the index's limits is refused and said once; the list keeps what it held, and the file
// is tried again when it changes. Every load, and every reason a file was not taken, is also said
// once through the report function (the service's standard error and event log).
//
// The loader learns of changes in the Includes folder from the system (platform::FolderWatch)
// and loads on a thread of its own; where watching is not possible (the folder is missing, the
// system's watch limit is reached, the watch failed), URL tests look at the files themselves
// and wake the thread when one changed. A folder replaced under its name (a switched symlink,
// a folder renamed in, a mount) ends the watch where the system tells of it; every
// folderCheckMillis the thread also looks whether the name still leads to the watched folder.
//
// A URL test that finds a change under way (the watch has seen one the loader has not finished
// with: one non-blocking look, NoteUrlTest) waits up to a bound for the loader's round to end, so
// that a list written whole before the query is in effect for it. A load that by the pace of
// earlier loads will not end within the bound is not waited for. That look is the one system
// call of a URL test: the system notes a change in the call that makes it, while the loader's
// thread may run only later, so nothing the thread sets could stand in for the look without
// letting a query after an install answer from the old list. Bulk runs, which need no such
// promise, look at most once per lookMillis by a clock that costs no system call.
//
// Owner and rule: the loader's own thread and CheckNow take scanMutex_ for a whole check; the
// snapshots they build are immutable and handed out by shared pointer. Queries read atomics,
// and take roundMutex_ only to wait for a round when a change is under way. What a check has to
// report is kept under scanMutex_ and said after it is released.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/Files.h"
#include "platform/FolderWatch.h"
#include "platform/Mutex.h"
#include "webtest/ListSnapshot.h"

namespace ql {

struct ListLoaderSettings {
  std::string baseDir;  // the folder that holds Includes, ending in a separator
  std::string keyText;  // the list key text
  // A file is taken once it has not changed for this long (its writer may still be at work).
  int stillMillis = 1000;
  // At start-up, how long files that are not yet still are waited for.
  int startupWaitMillis = 2000;
  // Learn of changes from the system; off: URL tests look at the files, as without a watch.
  bool watch = true;
  // A file that could not be read is tried again after this long.
  int retryMillis = 3000;
  // How often the thread checks that the Includes folder is still the one watched (and tries
  // to watch it where it could not).
  int folderCheckMillis = 3000;
  // What one load may hold.
  ListLimits limits;
  // How often a URL test looks at the watch for a change under way: 0, at every URL test; more,
  // at most once in that many milliseconds (for bulk runs: a list installed meanwhile may then
  // take that long to be in effect).
  int lookMillis = 0;
  // Where each load is said, one line each: taken (the file, its lines and entries, the time it
  // took), or why not (unreadable, over a limit, still being written, missing). Unset: nowhere.
  std::function<void(std::string_view line, bool taken)> report;
};

// A list file: its name relative to the base folder, how its list is held, and whether the two
// sides of its lines are swapped on loading. An optional file (the exceptions) is not reported
// missing, and when it disappears its list is emptied: what it no longer says is not kept.
struct ListFileSpec {
  std::string_view fileName;
  ListShape shape;
  bool swap;
  bool optional = false;
};

class ListLoader {
 public:
  using SnapshotPtr = std::shared_ptr<const ListSnapshot>;

  // files: the list files in loading order. prepared receives every snapshot the loader's
  // thread builds (on that thread).
  ListLoader(ListLoaderSettings settings, const std::array<ListFileSpec, kListCount>& files,
             std::function<void(SnapshotPtr)> prepared);
  ~ListLoader();
  ListLoader(const ListLoader&) = delete;
  ListLoader& operator=(const ListLoader&) = delete;

  // Loads every list file present, waiting up to startupWaitMillis for files that are not yet
  // still, then starts the loader's thread. Returns the first snapshot.
  SnapshotPtr Start();

  // Checks every file now on the calling thread (missing files reported to the debug output)
  // and returns the newest snapshot.
  SnapshotPtr CheckNow();

  // What a URL test does about the files: reports the missing ones to the debug output and,
  // where no watch runs, looks at each file and wakes the loader when one changed. When a
  // change is under way, waits up to waitMillis for the loader to finish with it. While a watch
  // runs and every file is present, one non-blocking look at the watch is the only system call.
  void NoteUrlTest(int waitMillis);

  bool Watching() const { return watching_.load(std::memory_order_relaxed); }

  // Takes a snapshot that is no longer published, to free it on the loader's thread once
  // nothing else holds it: freeing a list's arrays hands their mappings back to the system,
  // which takes a while, and a query should not wait for it.
  void Retire(SnapshotPtr old);
  // Whether every snapshot retired so far has been freed.
  bool RetiredFreed() const;

 private:
  struct Track {
    std::optional<platform::FileStatus> last;  // the file as last looked at
    bool waiting = false;                      // changed, but not taken yet
    bool inPlace = false;                      // last changed in place, not renamed in
    // The last reason said for not reading it, and the file it was said for.
    std::string reported;
    std::uint64_t reportedFor = 0;
    bool saidWriting = false;  // "still being written" said since the file was last taken
    bool saidMissing = false;  // "missing" said since the file was last present
  };
  struct LoadNote {
    std::string line;
    bool taken;
  };
  // Looks at every file and takes those that changed and are whole and still. Returns the new
  // latest snapshot when anything changed, and the time (stamp units) at which a waiting file
  // will be still, if any (and in retryAt_ when an unread file is tried again). Called with
  // scanMutex_ held.
  SnapshotPtr Scan(std::optional<std::int64_t>& wakeAt) QL_REQUIRES(scanMutex_);
  // The steps of a Scan, on what it has found so far (ListLoader.cpp).
  struct ScanState;
  // The snapshot as the scan has it: the one it builds, or the latest.
  const ListSnapshot& CurrentOf(const ScanState& scan) const QL_REQUIRES(scanMutex_);
  // The snapshot the scan builds, made from the latest at its first change.
  ListSnapshot& Changing(ScanState& scan) const QL_REQUIRES(scanMutex_);
  // What list k keeps while its file is not taken, in words.
  std::string Keeps(const ScanState& scan, std::size_t k) const QL_REQUIRES(scanMutex_);
  // Looks at list file k, and takes it when it changed and is whole and still.
  platform::FileStatus StatusAt(const std::string& path, std::size_t k) const
      QL_REQUIRES(scanMutex_);
  void LookAt(ScanState& scan, std::size_t k) QL_REQUIRES(scanMutex_);
  // Reads, deciphers and loads list file k at path, as st saw it; whole: the watch saw its
  // writer done with it.
  void Take(ScanState& scan, std::size_t k, const std::string& path, const platform::FileStatus& st,
            bool whole) QL_REQUIRES(scanMutex_);
  // List file k is not still yet (it last changed at from): waited for, looked at again then.
  void NotStill(ScanState& scan, std::size_t k, std::int64_t from) QL_REQUIRES(scanMutex_);
  // Optional list file k is gone: its list is emptied.
  void Forget(ScanState& scan, std::size_t k) QL_REQUIRES(scanMutex_);
  // List file k is missing: its list keeps what it held, which is said once.
  void NoteMissing(ScanState& scan, std::size_t k) QL_REQUIRES(scanMutex_);
  // Says a load of list file k (its deciphered text) that took took milliseconds.
  void TellLoaded(std::size_t k, std::string_view text, const ListLoadResult& loaded,
                  std::int64_t took) QL_REQUIRES(scanMutex_);
  // A list file k that could not be read: kept pending and retried, the reason said once.
  void NoteUnreadable(std::size_t k, const platform::FileStatus& st, const platform::Status& read)
      QL_REQUIRES(scanMutex_);
  // The phishing tables of a snapshot's GoodBanks and GoodBankScripts lists.
  std::shared_ptr<const PhishingTables> TablesOf(const ListSnapshot& snapshot) const;
  // List file k's name relative to the base folder, with the system's separators (as messages
  // name it), and its full path.
  std::string NameOf(std::size_t k) const;
  std::string PathOf(std::size_t k) const;
  // Keeps a line about list file k for the report function, said once scanMutex_ is released.
  void Tell(std::size_t k, const std::string& what, bool taken) QL_REQUIRES(scanMutex_);
  // Says once that list file k is not taken yet, its writer being at work.
  void TellWriting(std::size_t k) QL_REQUIRES(scanMutex_);
  void SayNotes();
  void ReportMissing(std::uint8_t mask) const;
  void TryWatch();
  void Run();
  // Waits until no change is under way, or until waitMillis have passed.
  void WaitForLoader(int waitMillis, bool watching);
  bool FilesDiffer() const;

  const ListLoaderSettings settings_;
  const std::array<ListFileSpec, kListCount> files_;
  const std::function<void(SnapshotPtr)> prepared_;

  platform::Mutex scanMutex_;
  SnapshotPtr latest_ QL_GUARDED_BY(scanMutex_);
  std::array<Track, kListCount> tracks_ QL_GUARDED_BY(scanMutex_);
  std::optional<std::int64_t> wakeAt_ QL_GUARDED_BY(scanMutex_);   // a file will be still
  std::optional<std::int64_t> retryAt_ QL_GUARDED_BY(scanMutex_);  // an unread file is retried
  std::uint64_t generation_ QL_GUARDED_BY(scanMutex_) = 0;
  std::vector<LoadNote> notes_ QL_GUARDED_BY(scanMutex_);
  bool startingUp_ QL_GUARDED_BY(scanMutex_) = false;   // Start waits for files being written
  std::uint8_t writing_ QL_GUARDED_BY(scanMutex_) = 0;  // bit k: the last Scan found k so
  // The pace of the last large load, in file bytes per millisecond (a guess until then).
  std::uint64_t bytesPerMilli_ QL_GUARDED_BY(scanMutex_) = 50000;
  // When the load under way will end (steady milliseconds), by that pace; 0: none under way.
  std::atomic<std::int64_t> expectedEnd_{0};

  // Read by queries without a lock.
  std::atomic<std::uint8_t> missing_{0};  // bit k: file k was missing at the last look
  std::array<std::atomic<std::uint64_t>, kListCount> seen_{};  // fingerprints of the files
  std::atomic<bool> watching_{false};
  // With lookMillis: when a URL test last looked (long before any clock reading at first).
  std::atomic<std::int64_t> lastLook_{-(std::int64_t{1} << 62)};

  // Snapshots retired by Retire, freed by the thread once it holds their last reference.
  mutable platform::Mutex retiredMutex_;
  std::vector<SnapshotPtr> retired_ QL_GUARDED_BY(retiredMutex_);
  void FreeRetired();

  // Rounds of the thread (a wait for changes and the check after it) that have ended.
  platform::Mutex roundMutex_;
  platform::CondVar roundEnded_;
  std::uint64_t rounds_ QL_GUARDED_BY(roundMutex_) = 0;

  platform::FolderWatch watch_;  // waited on by the thread only; Wake and Pending from anywhere
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace ql
