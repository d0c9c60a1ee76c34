#include "webtest/ListLoader.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "crypto/ListCipher.h"
#include "platform/Clock.h"
#include "platform/Debug.h"

namespace ql {

namespace {

constexpr std::uint64_t kMissingFile = 0;

// A fingerprint of what a look at a file saw, for telling a change without keeping it whole.
std::uint64_t Fingerprint(const platform::FileStatus& st) {
  if (!st.isFile) return kMissingFile;
  std::uint64_t h = 1469598103934665603ull;
  for (const std::uint64_t v :
       {static_cast<std::uint64_t>(st.stamp.value_or(-1)), st.size, st.volume, st.index}) {
    h = (h ^ v) * 1099511628211ull;
    h ^= h >> 29;
  }
  return h | 1;
}

// The local date-time that ListDates reports for a load: the file's, or when that cannot be had,
// the current local date-time rounded to the whole day.
double LoadDate(const platform::FileStatus& st) {
  if (st.stamp)
    if (const auto local = platform::StampToLocal(*st.stamp)) return *local;
  return std::round(platform::NowLocalDateTime());
}

// Whether a file is newer than the one last taken for its list: by UTC stamp where both have
// one, otherwise by the local date-time.
bool Newer(const platform::FileStatus& st, const ListFileState& taken, double date) {
  if (st.stamp && taken.stamp) return *st.stamp > *taken.stamp;
  return date > taken.date;
}

std::int64_t MillisToStamp(int ms) {
  return static_cast<std::int64_t>(ms) * (platform::kStampTicksPerSecond / 1000);
}

}  // namespace

ListLoader::ListLoader(ListLoaderSettings settings,
                       const std::array<ListFileSpec, kListCount>& files,
                       std::function<void(SnapshotPtr)> prepared)
    : settings_(std::move(settings)), files_(files), prepared_(std::move(prepared)) {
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

std::string ListLoader::PathOf(std::size_t k) const {
  return settings_.baseDir + platform::NativePath(files_[k].fileName);
}

void ListLoader::ReportMissing(std::uint8_t mask) const {
  for (std::size_t k = 0; k < kListCount; ++k) {
    if ((mask & (1u << k)) == 0) continue;
    std::string text = "qorvWebTestLists.AddListFromFile: missing file ";
    text.append(files_[k].fileName);
    platform::DebugOutput(text);
  }
}

ListLoader::SnapshotPtr ListLoader::Scan(std::optional<std::int64_t>& wakeAt) {
  wakeAt.reset();
  std::shared_ptr<ListSnapshot> next;
  bool tablesChanged = false;
  std::uint8_t missing = 0;
  const std::int64_t still = MillisToStamp(settings_.stillMillis);
  for (std::size_t k = 0; k < kListCount; ++k) {
    const std::string path = PathOf(k);
    const platform::FileStatus st = platform::QueryFileStatus(path);
    seen_[k].store(Fingerprint(st), std::memory_order_relaxed);
    Track& track = tracks_[k];
    if (!st.isFile) {
      missing |= static_cast<std::uint8_t>(1u << k);
      track = {};
      continue;
    }
    if (track.last && track.last->SameFileAs(st) && !track.waiting) continue;
    track.last = st;
    track.waiting = false;
    const ListFileState& taken = (next ? *next : *latest_).files[k];
    const double date = LoadDate(st);
    if (!Newer(st, taken, date)) continue;
    const std::int64_t now = platform::NowStamp();
    if (st.stamp && *st.stamp <= now && now - *st.stamp < still) {
      track.waiting = true;  // its writer may still be at work
      wakeAt = std::min(wakeAt.value_or(INT64_MAX), *st.stamp + still);
      continue;
    }
    if (!next) next = std::make_shared<ListSnapshot>(*latest_);
    try {
      platform::Status read;
      std::optional<std::string> bytes = platform::ReadWholeFile(path, &read);
      if (!bytes) {
        // Taken as it is, so that it is not tried again until it changes.
        next->files[k] = {st.stamp, date};
        platform::DebugOutput("qorvWebTestLists: cannot read " + std::string(files_[k].fileName) +
                              ": " + read.message());
        continue;
      }
      const platform::FileStatus after = platform::QueryFileStatus(path);
      if (!after.SameFileAs(st)) {
        // Changed while it was read: looked at again once it is still.
        track.waiting = true;
        wakeAt = std::min(wakeAt.value_or(INT64_MAX), platform::NowStamp() + still);
        continue;
      }
      next->files[k] = {st.stamp, date};
      DecipherListBytesInPlace(*bytes, settings_.keyText);
      if (next->lists[k].Append(files_[k].shape, *bytes, files_[k].swap) &&
          files_[k].shape == ListShape::kLines)
        tablesChanged = true;
    } catch (const std::exception&) {
      // A file that cannot be loaded adds nothing; the other lists still load.
    }
  }
  missing_.store(missing, std::memory_order_relaxed);
  if (!next) return nullptr;
  if (tablesChanged) {
    // The line lists, in file order, are the brands' genuine sites and then their scripts.
    std::vector<std::vector<std::string>> lines;
    for (std::size_t k = 0; k < kListCount; ++k)
      if (files_[k].shape == ListShape::kLines) lines.push_back(next->lists[k].Entries());
    lines.resize(2);
    next->tables = std::make_shared<const PhishingTables>(MakePhishingTables(lines[0], lines[1]));
  }
  next->generation = ++generation_;
  latest_ = next;
  return next;
}

ListLoader::SnapshotPtr ListLoader::Start() {
  const std::int64_t giveUp = platform::NowStamp() + MillisToStamp(settings_.startupWaitMillis);
  SnapshotPtr result;
  {
    platform::MutexLock lock(scanMutex_);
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
    ReportMissing(missing_.load());
    result = latest_;
  }
  thread_ = std::thread([this] { Run(); });
  return result;
}

ListLoader::SnapshotPtr ListLoader::CheckNow() {
  platform::MutexLock lock(scanMutex_);
  Scan(wakeAt_);
  ReportMissing(missing_.load());
  watch_.Wake();  // the thread's next wake-up time may have changed
  return latest_;
}

void ListLoader::NoteUrlTest() {
  if (watching_.load(std::memory_order_acquire)) {
    if (const std::uint8_t mask = missing_.load(std::memory_order_relaxed)) ReportMissing(mask);
    return;
  }
  bool changed = false;
  std::uint8_t missing = 0;
  for (std::size_t k = 0; k < kListCount; ++k) {
    const platform::FileStatus st = platform::QueryFileStatus(PathOf(k));
    if (!st.isFile) missing |= static_cast<std::uint8_t>(1u << k);
    changed = changed || Fingerprint(st) != seen_[k].load(std::memory_order_relaxed);
  }
  ReportMissing(missing);
  if (changed) watch_.Wake();
}

void ListLoader::TryWatch() {
  if (!settings_.watch) return;
  // Without a watch the URL tests look at the files themselves; the reason changes nothing there.
  const bool ok = watch_.Watch(settings_.baseDir + "Includes").ok();
  watching_.store(ok, std::memory_order_release);
}

void ListLoader::Run() {
  TryWatch();
  for (;;) {
    SnapshotPtr built;
    int timeout = -1;
    {
      // The first look catches a change between the start-up load and the watch.
      platform::MutexLock lock(scanMutex_);
      built = Scan(wakeAt_);
      if (wakeAt_) {
        const std::int64_t ms =
            (*wakeAt_ - platform::NowStamp()) / (platform::kStampTicksPerSecond / 1000) + 1;
        timeout = static_cast<int>(std::clamp<std::int64_t>(ms, 0, 60000));
      }
    }
    if (built) prepared_(std::move(built));
    if (stop_.load()) return;
    const platform::FolderWatch::Event e = watch_.Wait(timeout);
    if (stop_.load()) return;
    if (e == platform::FolderWatch::Event::kLost) watching_.store(false);
    if (!watching_.load()) TryWatch();
  }
}

}  // namespace ql
