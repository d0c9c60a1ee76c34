// Decides when the list files are taken, and builds the snapshots that hold them, off the query
// path.
//
// A list file is taken only when it is whole and still: its stamp, size and identity are the
// same before and after it is read, and it has not changed for stillMillis (a stamp ahead of the
// clock counts as still). A file that is not yet still is looked at again once it is, without
// waiting for another change. A file is taken again only when its UTC stamp is newer than the
// one last taken; a reload adds its entries behind those of earlier loads.
//
// The loader learns of changes in the Includes folder from the system (platform::FolderWatch)
// and loads on a thread of its own; where watching is not possible (the folder is missing, the
// system's watch limit is reached, the watch failed), URL tests look at the files themselves
// and wake the thread when one changed.
//
// Owner and rule: the loader's own thread and CheckNow take scanMutex_ for a whole check; the
// snapshots they build are immutable and handed out by shared pointer. Queries only read
// atomics (NoteUrlTest).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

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
};

// A list file: its name relative to the base folder, how its list is held, and whether the two
// sides of its lines are swapped on loading.
struct ListFileSpec {
  std::string_view fileName;
  ListShape shape;
  bool swap;
};

class ListLoader {
 public:
  using SnapshotPtr = std::shared_ptr<const ListSnapshot>;

  // files: the five list files in loading order. prepared receives every snapshot the loader's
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
  // where no watch runs, looks at each file and wakes the loader when one changed. No system
  // call while a watch runs and every file is present.
  void NoteUrlTest();

  bool Watching() const { return watching_.load(std::memory_order_relaxed); }

 private:
  struct Track {
    std::optional<platform::FileStatus> last;  // the file as last looked at
    bool waiting = false;                      // changed, but not taken yet
  };
  // Looks at every file and takes those that changed and are whole and still. Returns the new
  // latest snapshot when anything changed, and the time (stamp units) at which a waiting file
  // will be still, if any. Called with scanMutex_ held.
  SnapshotPtr Scan(std::optional<std::int64_t>& wakeAt) QL_REQUIRES(scanMutex_);
  std::string PathOf(std::size_t k) const;
  void ReportMissing(std::uint8_t mask) const;
  void TryWatch();
  void Run();

  const ListLoaderSettings settings_;
  const std::array<ListFileSpec, kListCount> files_;
  const std::function<void(SnapshotPtr)> prepared_;

  platform::Mutex scanMutex_;
  SnapshotPtr latest_ QL_GUARDED_BY(scanMutex_);
  std::array<Track, kListCount> tracks_ QL_GUARDED_BY(scanMutex_);
  std::optional<std::int64_t> wakeAt_ QL_GUARDED_BY(scanMutex_);
  std::uint64_t generation_ QL_GUARDED_BY(scanMutex_) = 0;

  // Read by queries without a lock.
  std::atomic<std::uint8_t> missing_{0};  // bit k: file k was missing at the last look
  std::array<std::atomic<std::uint64_t>, kListCount> seen_{};  // fingerprints of the files
  std::atomic<bool> watching_{false};

  platform::FolderWatch watch_;  // waited on by the thread only; Wake from anywhere
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace ql
