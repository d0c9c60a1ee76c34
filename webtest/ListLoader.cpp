#include "webtest/ListLoader.h"

#include <cstring>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <iterator>

#include "crypto/Fnv1a.h"
#include "crypto/ListCipher.h"
#include "platform/Clock.h"
#include "platform/Debug.h"
#include "platform/Memory.h"
#include "webtest/ListFile.h"

namespace ql {

namespace {

constexpr std::uint64_t kMissingFile = 0;

// Each step folds a word in, then its high bits down, so that words that differ in their high
// bytes alone still spread.
inline std::uint64_t DigestStep(std::uint64_t h, std::uint64_t v) {
  h = Fnv1a64Step(h, v);
  return h ^ (h >> 29);
}

// A fingerprint of what a look at a file saw, for telling a change without keeping it whole.
std::uint64_t Fingerprint(const platform::FileStatus& st) {
  if (!st.isFile) return kMissingFile;
  std::uint64_t h = kFnv1a64Offset;
  for (const std::uint64_t v : {static_cast<std::uint64_t>(st.stamp.value_or(-1)),
                                static_cast<std::uint64_t>(st.changed.value_or(-1)), st.size,
                                st.volume, st.index, static_cast<std::uint64_t>(st.created)})
    h = DigestStep(h, v);
  return h | 1;
}

// A digest of a list file's deciphered text, eight bytes at a step: a file rewritten with the
// text it held (a feed that found nothing new, a copy put back, a touch) is known as unchanged,
// and the list it gave is kept rather than built again beside itself.
std::uint64_t ContentDigest(std::string_view text) {
  std::uint64_t h = DigestStep(kFnv1a64Offset, text.size());
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t v = 0;
    std::memcpy(&v, text.data() + i, 8);
    h = DigestStep(h, v);
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, text.data() + i, text.size() - i);
  return DigestStep(h, tail) | 1;
}

// The local date-time that ListDates reports for a load: the file's, or when that cannot be had,
// the current local date-time rounded to the whole day.
double LoadDate(const platform::FileStatus& st) {
  if (st.stamp)
    if (const auto local = platform::StampToLocal(*st.stamp)) return *local;
  return std::round(platform::NowLocalDateTime());
}

bool SameIdentity(const platform::FileStatus& a, const platform::FileStatus& b) {
  return a.isFile && b.isFile && a.volume == b.volume && a.index == b.index &&
         a.created == b.created;
}

// Whether a file differs from the one last taken for its list: its modification stamp in
// either direction, its change stamp, its size or its identity. A writer may keep or set back
// the modification stamp (a copy that keeps times, a file completed in place), so the stamp
// alone cannot tell.
bool ChangedSince(const platform::FileStatus& st, const ListFileState& taken) {
  return !taken.file.SameFileAs(st);
}

// The name of a list file within its folder ("Includes\\Domains.wql": "Domains.wql").
std::string_view LeafOf(std::string_view fileName) {
  const std::size_t sep = fileName.find_last_of("\\/");
  return sep == std::string_view::npos ? fileName : fileName.substr(sep + 1);
}

std::int64_t MillisToStamp(int ms) {
  return static_cast<std::int64_t>(ms) * (platform::kStampTicksPerSecond / 1000);
}

}  // namespace

ListLoader::ListLoader(ListLoaderSettings settings,
                       const std::array<ListFileSpec, kListCount>& files,
                       std::function<void(SnapshotPtr)> prepared)
    : settings_(std::move(settings)), files_(files), prepared_(std::move(prepared)) {
  // A list's arrays (the file's bytes, the index's tables) each live in a mapping of their own,
  // so that what a reload frees goes back to the system at once. Those of a list of a few
  // hundred thousand lines (a line's name numbers, a small table) are a few hundred KiB: in the
  // heap they would leave holes that its next load does not fit, and memory would grow with
  // every reload. 128 KiB: what the allocator itself starts from, without raising it later.
  platform::KeepLargeBlocksApart(std::size_t{128} << 10);
  auto first = std::make_shared<ListSnapshot>();
  first->tables = std::make_shared<const PhishingTables>(MakePhishingTables({}, {}));
  platform::MutexLock lock(scanMutex_);
  latest_ = std::move(first);
}

ListLoader::~ListLoader() {
  stop_.store(true);
  watch_.Wake();
  if (thread_.joinable()) thread_.join();
}

void ListLoader::Retire(SnapshotPtr old) {
  if (!old) return;
  {
    platform::MutexLock lock(retiredMutex_);
    retired_.push_back(std::move(old));
  }
  // A reload replaces a list whole: what the old one holds goes back as soon as no query holds
  // it, not when the thread next wakes for something else.
  watch_.Wake();
}

bool ListLoader::RetiredFreed() const {
  platform::MutexLock lock(retiredMutex_);
  return retired_.empty();
}

void ListLoader::FreeRetired() {
  // Only this list holds a snapshot whose count is 1: it is published no more, so nothing can
  // take it again. Those still held by a query thread's cache wait for a later round.
  std::vector<SnapshotPtr> freeing;
  {
    platform::MutexLock lock(retiredMutex_);
    auto keep = std::partition(retired_.begin(), retired_.end(),
                               [](const SnapshotPtr& p) { return p.use_count() > 1; });
    std::move(keep, retired_.end(), std::back_inserter(freeing));
    retired_.erase(keep, retired_.end());
  }
  if (freeing.empty()) return;
  freeing.clear();  // outside the lock
  // A list's large arrays went back to the system as they were freed; what its load and the
  // queries meanwhile left free in the heaps (small blocks between blocks in use) goes back
  // now, so that what the service keeps after many reloads follows what it holds.
  platform::ReturnFreeMemory();
}

std::string ListLoader::NameOf(std::size_t k) const {
  return platform::NativePath(files_[k].fileName);
}

std::string ListLoader::PathOf(std::size_t k) const {
  return settings_.baseDir + NameOf(k);
}

void ListLoader::Tell(std::size_t k, const std::string& what, bool taken) {
  if (!settings_.report) return;
  notes_.push_back({"list " + NameOf(k) + " " + what, taken});
}

void ListLoader::TellWriting(std::size_t k) {
  Track& track = tracks_[k];
  if (track.saidWriting) return;
  track.saidWriting = true;
  Tell(k,
       "not taken yet: still being written; taken once unchanged for " +
           std::to_string(settings_.stillMillis) + " ms",
       false);
}

void ListLoader::SayNotes() {
  std::vector<LoadNote> notes;
  {
    platform::MutexLock lock(scanMutex_);
    notes.swap(notes_);
  }
  // Outside the lock: the report writes to files.
  for (const LoadNote& n : notes) settings_.report(n.line, n.taken);
}

void ListLoader::ReportMissing(std::uint8_t mask) const {
  for (std::size_t k = 0; k < kListCount; ++k) {
    if ((mask & (1u << k)) == 0) continue;
    std::string text = "qorvWebTestLists.AddListFromFile: missing file ";
    text.append(NameOf(k));
    platform::DebugOutput(text);
  }
}

void ListLoader::NoteUnreadable(std::size_t k, const platform::FileStatus& st,
                                const platform::Status& read) {
  // Not taken: tried again on the next change in the folder (a new mode, say) and after
  // retryMillis; the reason is said once per change of the file or of the reason.
  Track& track = tracks_[k];
  track.waiting = true;
  retryAt_ = std::min(retryAt_.value_or(INT64_MAX),
                      platform::NowStamp() + MillisToStamp(settings_.retryMillis));
  const std::uint64_t fingerprint = Fingerprint(st);
  if (track.reportedFor == fingerprint && track.reported == read.message()) return;
  track.reportedFor = fingerprint;
  track.reported = read.message();
  platform::DebugOutput("qorvWebTestLists: cannot read " + NameOf(k) + ": " + read.message());
  Tell(k,
       "not taken: cannot read it (" + read.message() +
           "); tried again on any change in its folder and every " +
           std::to_string(settings_.retryMillis) + " ms",
       false);
}

std::shared_ptr<const PhishingTables> ListLoader::TablesOf(const ListSnapshot& snapshot) const {
  // The line lists, in file order, are the brands' genuine sites and then their scripts.
  std::vector<std::vector<std::string>> lines;
  for (std::size_t k = 0; k < kListCount; ++k)
    if (files_[k].shape == ListShape::kLines) lines.push_back(snapshot.lists[k].Entries());
  lines.resize(2);
  return std::make_shared<const PhishingTables>(MakePhishingTables(lines[0], lines[1]));
}

// What one Scan has found so far: the snapshot it builds (made at its first change, from the
// latest), and what it has to say about the files when it ends.
struct ListLoader::ScanState {
  std::optional<std::int64_t>& wakeAt;  // when a file not yet still will be (stamp units)
  const std::int64_t still;             // stillMillis in stamp units
  std::shared_ptr<ListSnapshot> next;
  bool tablesChanged = false;  // a line list changed: the phishing tables are made again
  std::uint8_t missing = 0;    // bit k: file k is missing
};

const ListSnapshot& ListLoader::CurrentOf(const ScanState& scan) const {
  return scan.next ? *scan.next : *latest_;
}

ListSnapshot& ListLoader::Changing(ScanState& scan) const {
  if (!scan.next) scan.next = std::make_shared<ListSnapshot>(*latest_);
  return *scan.next;
}

std::string ListLoader::Keeps(const ScanState& scan, std::size_t k) const {
  const std::size_t entries = CurrentOf(scan).lists[k].EntryCount();
  return entries == 0 ? std::string("its list stays empty")
                      : "its list keeps the " + std::to_string(entries) + " entries it held";
}

void ListLoader::NotStill(ScanState& scan, std::size_t k, std::int64_t from) {
  // Not taken yet, its writer may still be at work: looked at again once it is still.
  tracks_[k].waiting = true;
  writing_ |= static_cast<std::uint8_t>(1u << k);
  scan.wakeAt = std::min(scan.wakeAt.value_or(INT64_MAX), from + scan.still);
  // At start-up such a file is waited for; said only if the wait ends before it is still.
  if (!startingUp_) TellWriting(k);
}

void ListLoader::Forget(ScanState& scan, std::size_t k) {
  // Gone means no longer meant: its list is emptied, and its next file is taken whatever its
  // stamp.
  tracks_[k] = {};
  const ListSnapshot& current = CurrentOf(scan);
  if (!current.files[k].file.isFile && current.files[k].date == 0 &&
      current.lists[k].EntryCount() == 0)
    return;
  ListSnapshot& next = Changing(scan);
  next.lists[k] = {};
  next.files[k] = {};
  Tell(k, "removed: its list is empty", true);
}

void ListLoader::NoteMissing(ScanState& scan, std::size_t k) {
  scan.missing |= static_cast<std::uint8_t>(1u << k);
  Track& track = tracks_[k];
  const bool said = track.saidMissing;
  track = {};
  track.saidMissing = true;
  if (!said) Tell(k, "missing: " + Keeps(scan, k), false);
}

// The file at path as it is now. A file that looks changed in place is looked at once more: a
// look that meets a rename over the file may see the old one just as it goes, with the change
// stamp its unlinking gave it, while the path already names the new file.
platform::FileStatus ListLoader::StatusAt(const std::string& path, std::size_t k) const {
  platform::FileStatus st = platform::QueryFileStatus(path);
  const std::optional<platform::FileStatus>& last = tracks_[k].last;
  if (last && SameIdentity(*last, st) && !last->SameFileAs(st)) {
    platform::FileStatus again = platform::QueryFileStatus(path);
    if (!SameIdentity(st, again)) return again;
  }
  return st;
}

void ListLoader::LookAt(ScanState& scan, std::size_t k) {
  const std::string path = PathOf(k);
  const platform::FileStatus st = StatusAt(path, k);
  seen_[k].store(Fingerprint(st), std::memory_order_relaxed);
  if (!st.isFile && files_[k].optional) return Forget(scan, k);
  if (!st.isFile) return NoteMissing(scan, k);
  Track& track = tracks_[k];
  track.saidMissing = false;
  const bool unchanged = track.last && track.last->SameFileAs(st);
  if (unchanged && !track.waiting) return;
  // The file the last look saw, there ever since: changed in place. (A file that was missing
  // in between may come back under the identity of the one removed, which says nothing.) A
  // file unchanged since the last look is judged as it was then: the change stamp of a file
  // renamed into place tells of the rename, not of a writer at work in it.
  const bool inPlace = unchanged ? track.inPlace : track.last && SameIdentity(*track.last, st);
  track.inPlace = inPlace;
  track.last = st;
  track.waiting = false;
  if (!ChangedSince(st, CurrentOf(scan).files[k])) return;
  const std::int64_t now = platform::NowStamp();
  // Still by its stamp; a file changed in place by the later of its stamps too: the change
  // stamp follows every write, also one whose writer sets the modification stamp back while
  // it is at work. Not still yet, but renamed in or closed by its writer as the watch saw it:
  // whole now, no need to wait.
  const std::optional<std::int64_t> lastChange = inPlace ? st.LastChange() : st.stamp;
  const bool fresh = lastChange && *lastChange <= now && now - *lastChange < scan.still;
  const bool whole = fresh && watch_.Whole(LeafOf(files_[k].fileName));
  if (fresh && !whole) return NotStill(scan, k, *lastChange);
  try {
    Take(scan, k, path, st, whole);
  } catch (const std::exception& e) {
    // A file that cannot be loaded changes nothing; the other lists still load.
    Tell(k, std::string("not taken: ") + e.what(), false);
  }
}

void ListLoader::Take(ScanState& scan, std::size_t k, const std::string& path,
                      const platform::FileStatus& st, bool whole) {
  const double date = LoadDate(st);
  // When this load will end, by the pace of the loads before: a URL test does not wait for a
  // load that will not end within its bound.
  const std::int64_t began = platform::MonotonicMillis();
  expectedEnd_.store(began + static_cast<std::int64_t>(st.size / bytesPerMilli_) + 1);
  platform::Status read;
  std::optional<std::string> bytes = platform::ReadWholeFile(path, &read);
  if (!bytes) return NoteUnreadable(k, st, read);
  Track& track = tracks_[k];
  track.reported.clear();
  track.reportedFor = 0;
  const platform::FileStatus after = platform::QueryFileStatus(path);
  // Changed while it was read; or, taken as whole, a change came after the one that made it
  // so (a writer at it again), which the watch has not told of yet.
  if (!after.SameFileAs(st) || (whole && watch_.Queued()))
    return NotStill(scan, k, platform::NowStamp());
  DecipherListBytesInPlace(*bytes, settings_.keyText);
  ListSnapshot& next = Changing(scan);
  const std::uint64_t digest = ContentDigest(*bytes);
  // The same text as the list's last load: the list stays as built (shared with the snapshot
  // before), so a reload of unchanged lists never holds two copies of them.
  const bool same = latest_->files[k].digest == digest;
  next.files[k] = {st, date, same ? digest : 0};
  track.saidWriting = false;
  ListLoadResult loaded;
  if (same)
    loaded.entries = next.lists[k].EntryCount();
  else
    loaded = next.lists[k].Load(files_[k].shape, *bytes, files_[k].swap, settings_.limits);
  const std::int64_t took = platform::MonotonicMillis() - began;
  if (!loaded.status.ok()) {
    platform::DebugOutput("qorvWebTestLists: " + NameOf(k) +
                          " refused: " + loaded.status.message());
    Tell(
        k,
        "not taken: " + loaded.status.message() + "; " + Keeps(scan, k) + " until the file changes",
        false);
    return;
  }
  next.files[k].digest = digest;
  if (files_[k].shape == ListShape::kLines && !same) scan.tablesChanged = true;
  TellLoaded(k, *bytes, loaded, took);
  if (st.size >= (1u << 20) && took > 0)
    bytesPerMilli_ = std::max<std::uint64_t>(1, st.size / static_cast<std::uint64_t>(took));
}

void ListLoader::TellLoaded(std::size_t k, std::string_view text, const ListLoadResult& loaded,
                            std::int64_t took) {
  // Said in the tools' words: the lines of the file (comments and blank ones too), and the
  // entries they give (most lines two: "." and "/" before the value; repeats once).
  std::size_t lines = 0;
  ForEachListTextLine(text, [&](std::string_view) { ++lines; });
  Tell(k,
       "loaded: " + std::to_string(lines) + " lines, " + std::to_string(loaded.entries) +
           " entries in " + std::to_string(took) + " ms" +
           (loaded.ignored == 0 ? std::string()
                                : "; " + std::to_string(loaded.ignored) +
                                      " lines cover nothing (wqltool check names them)"),
       true);
}

ListLoader::SnapshotPtr ListLoader::Scan(std::optional<std::int64_t>& wakeAt) {
  wakeAt.reset();
  retryAt_.reset();
  writing_ = 0;
  ScanState scan{wakeAt, MillisToStamp(settings_.stillMillis), nullptr, false, 0};
  for (std::size_t k = 0; k < kListCount; ++k) LookAt(scan, k);
  missing_.store(scan.missing, std::memory_order_relaxed);
  expectedEnd_.store(0);
  if (!scan.next) return nullptr;
  if (scan.tablesChanged) scan.next->tables = TablesOf(*scan.next);
  scan.next->generation = ++generation_;
  latest_ = scan.next;
  return scan.next;
}

ListLoader::SnapshotPtr ListLoader::Start() {
  const std::int64_t giveUp = platform::NowStamp() + MillisToStamp(settings_.startupWaitMillis);
  SnapshotPtr result;
  {
    platform::MutexLock lock(scanMutex_);
    startingUp_ = true;
    for (;;) {
      Scan(wakeAt_);
      // Before the first query, files still being written are waited for, so that a run
      // started right after a list was written sees every list present.
      const std::int64_t now = platform::NowStamp();
      if (!wakeAt_ || now >= giveUp) break;
      const std::int64_t until = std::min(*wakeAt_, giveUp);
      const auto ms = (until - now) / (platform::kStampTicksPerSecond / 1000) + 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    startingUp_ = false;
    for (std::size_t k = 0; k < kListCount; ++k)
      if ((writing_ & (1u << k)) != 0) TellWriting(k);
    ReportMissing(missing_.load());
    result = latest_;
  }
  SayNotes();
  thread_ = std::thread([this] { Run(); });
  return result;
}

ListLoader::SnapshotPtr ListLoader::CheckNow() {
  SnapshotPtr latest;
  bool sooner = false;
  {
    platform::MutexLock lock(scanMutex_);
    const std::optional<std::int64_t> wakeBefore = wakeAt_, retryBefore = retryAt_;
    Scan(wakeAt_);
    const auto earlier = [](const std::optional<std::int64_t>& now,
                            const std::optional<std::int64_t>& before) {
      return now && (!before || *now < *before);
    };
    sooner = earlier(wakeAt_, wakeBefore) || earlier(retryAt_, retryBefore);
    ReportMissing(missing_.load());
    latest = latest_;
  }
  SayNotes();
  // The thread is woken only when it has something to do sooner than it planned.
  if (sooner) watch_.Wake();
  return latest;
}

void ListLoader::NoteUrlTest(int waitMillis) {
  if (settings_.lookMillis > 0) {
    // At most one look per lookMillis; the clock is read without a system call.
    const std::int64_t now = platform::MonotonicMillis();
    std::int64_t last = lastLook_.load(std::memory_order_relaxed);
    if (now - last < settings_.lookMillis ||
        !lastLook_.compare_exchange_strong(last, now, std::memory_order_relaxed))
      return;
  }
  if (watching_.load(std::memory_order_acquire)) {
    if (const std::uint8_t mask = missing_.load(std::memory_order_relaxed)) ReportMissing(mask);
    if (waitMillis > 0 && watch_.Pending()) WaitForLoader(waitMillis, true);
    return;
  }
  bool changed = false;
  std::uint8_t missing = 0;
  for (std::size_t k = 0; k < kListCount; ++k) {
    const platform::FileStatus st = platform::QueryFileStatus(PathOf(k));
    if (!st.isFile && !files_[k].optional) missing |= static_cast<std::uint8_t>(1u << k);
    changed = changed || Fingerprint(st) != seen_[k].load(std::memory_order_relaxed);
  }
  ReportMissing(missing);
  if (!changed) return;
  watch_.Wake();
  if (waitMillis > 0) WaitForLoader(waitMillis, false);
}

bool ListLoader::FilesDiffer() const {
  for (std::size_t k = 0; k < kListCount; ++k)
    if (Fingerprint(platform::QueryFileStatus(PathOf(k))) !=
        seen_[k].load(std::memory_order_relaxed))
      return true;
  return false;
}

void ListLoader::WaitForLoader(int waitMillis, bool watching) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMillis);
  const std::int64_t deadlineMillis = platform::MonotonicMillis() + waitMillis;
  platform::MutexLock lock(roundMutex_);
  // A round ends after the thread has handed over what it built and settled the changes it
  // took, so once no change is under way any more, the next URL test publishes the result. A
  // change that came in while a round was under way takes one more; the bound keeps a folder
  // that never rests from holding the query beyond the deadline anyway. A load that will not
  // end by the deadline (a big list) is not waited for at all: the query takes the lists as
  // they are, as it would after waiting.
  for (int round = 0; round < 16; ++round) {
    const std::uint64_t seen = rounds_;
    if (!(watching ? watch_.Pending() : FilesDiffer())) return;
    while (rounds_ == seen) {
      if (expectedEnd_.load() > deadlineMillis) return;
      const auto step = std::min(deadline, Clock::now() + std::chrono::milliseconds(2));
      roundEnded_.WaitUntil(roundMutex_, step);
      if (Clock::now() >= deadline) return;
    }
  }
}

void ListLoader::TryWatch() {
  if (!settings_.watch) return;
  // Without a watch the URL tests look at the files themselves; the reason changes nothing there.
  const bool ok = watch_.Watch(settings_.baseDir + "Includes").ok();
  watching_.store(ok, std::memory_order_release);
}

void ListLoader::Run() {
  using Clock = std::chrono::steady_clock;
  const auto folderPeriod = std::chrono::milliseconds(std::max(1, settings_.folderCheckMillis));
  auto folderCheckAt = Clock::now() + folderPeriod;
  TryWatch();
  for (;;) {
    SnapshotPtr built;
    std::int64_t timeout = -1;
    {
      // The first look catches a change between the start-up load and the watch.
      platform::MutexLock lock(scanMutex_);
      built = Scan(wakeAt_);
      std::optional<std::int64_t> at = wakeAt_;
      if (retryAt_) at = std::min(at.value_or(INT64_MAX), *retryAt_);
      if (at) {
        timeout = std::max<std::int64_t>(
            0, (*at - platform::NowStamp()) / (platform::kStampTicksPerSecond / 1000) + 1);
      }
    }
    if (built) prepared_(std::move(built));
    // Within the round, so that a load is said by the time a query waiting for it answers.
    SayNotes();
    FreeRetired();
    watch_.Settle();
    {
      platform::MutexLock lock(roundMutex_);
      ++rounds_;
    }
    roundEnded_.NotifyAll();
    if (stop_.load()) return;
    const auto now = Clock::now();
    const auto until = [&](Clock::time_point t) {
      return std::max<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1);
    };
    std::int64_t limit = until(folderCheckAt);
    {
      // Retired snapshots are looked at again soon, once the query threads have moved on.
      platform::MutexLock lock(retiredMutex_);
      if (!retired_.empty()) limit = std::min<std::int64_t>(limit, 500);
    }
    timeout = timeout < 0 ? limit : std::min(timeout, limit);
    const platform::FolderWatch::Event e =
        watch_.Wait(static_cast<int>(std::min<std::int64_t>(timeout, 60000)));
    if (stop_.load()) return;
    if (e == platform::FolderWatch::Event::kLost) watching_.store(false);
    if (Clock::now() >= folderCheckAt) {
      folderCheckAt = Clock::now() + folderPeriod;
      // A folder mounted over the watched one, or replaced where the system did not tell.
      if (watching_.load() && watch_.Replaced()) watching_.store(false);
    }
    if (!watching_.load()) TryWatch();
  }
}

}  // namespace ql
