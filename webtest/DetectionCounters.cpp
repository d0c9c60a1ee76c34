#include "webtest/DetectionCounters.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "platform/Registry.h"

namespace ql {

namespace {
constexpr std::uint32_t kCounterAccess = platform::KEY_ALL_ACCESS | platform::KEY_WOW64_32KEY;
// Distinct failures said at most, until counting succeeds again.
constexpr std::size_t kMaxSaid = 16;
}  // namespace

DetectionCounters::DetectionCounters(const std::array<std::string_view, 5>& names,
                                     std::string_view keyPath, Report report)
    : names_(names), keyPath_(keyPath), report_(std::move(report)) {}

std::string DetectionCounters::Location(std::string_view keyPath) {
  const std::string store = platform::RegistryStorePath();
  if (!store.empty()) return store;
  return "HKEY_LOCAL_MACHINE\\" + std::string(platform::TrimKeyPath(keyPath));
}

std::optional<platform::RegistryKey> DetectionCounters::OpenKey(platform::Status* status) const {
  platform::Status opened;
  std::optional<platform::RegistryKey> key = platform::RegistryKey::Create(
      platform::RegHive::LocalMachine, keyPath_, kCounterAccess, &opened);
  if (!key)
    *status = platform::Status::Failure(
        opened.kind(),
        "Error opening the detection counters at " + Location(keyPath_) + ": " + opened.message() +
            " (error " + std::to_string(opened.code()) +
            "): detections are kept in memory until they can be counted",
        opened.code());
  return key;
}

void DetectionCounters::Check() {
  platform::Status opened;
  if (!OpenKey(&opened)) Said(opened.message());
}

bool DetectionCounters::Write(std::size_t kind, std::uint32_t by) noexcept {
  // Out of memory for a message: not written, so the caller keeps the count.
  try {
    platform::Status failed;
    // Twice: a key deleted by another process since it was last opened is made again.
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::optional<platform::RegistryKey> key = OpenKey(&failed);
      if (!key) break;
      failed = Increment(*key, kind, by);
      if (failed.ok()) {
        Recovered();
        return true;
      }
    }
    Said(failed.message());
  } catch (const std::exception&) {
  }
  return false;
}

platform::Status DetectionCounters::Increment(platform::RegistryKey& key, std::size_t kind,
                                              std::uint32_t by) const {
  // The registry layer raises its failures to write a value; they end here.
  try {
    key.IncrementDword(names_[kind], by);
    return platform::Status::OK();
  } catch (const std::exception& e) {
    return platform::Status::Error("Error counting a detection at " + Location(keyPath_) + ": " +
                                   e.what() +
                                   ": the count is kept in memory and written again later");
  }
}

void DetectionCounters::Count(std::size_t kind) noexcept {
  const std::uint32_t by = 1 + kept_[kind].exchange(0);
  if (!Write(kind, by)) {
    Keep(kind, by);
    return;
  }
  if (anyKept_) WriteKept();
}

void DetectionCounters::Keep(std::size_t kind, std::uint32_t by) noexcept {
  kept_[kind] += by;
  anyKept_ = true;
}

void DetectionCounters::WriteKept() noexcept {
  anyKept_ = false;
  for (std::size_t kind = 0; kind < kept_.size(); ++kind) {
    const std::uint32_t by = kept_[kind].exchange(0);
    if (by != 0 && !Write(kind, by)) Keep(kind, by);
  }
}

void DetectionCounters::Retry(std::int64_t nowMillis, std::int64_t retryMillis) noexcept {
  if (!anyKept_.load(std::memory_order_relaxed)) return;
  std::int64_t last = lastRetry_.load();
  if (nowMillis - last < retryMillis || !lastRetry_.compare_exchange_strong(last, nowMillis))
    return;
  WriteKept();
}

void DetectionCounters::StatsText(std::string& text) {
  text.clear();
  if (anyKept_) WriteKept();
  std::optional<platform::RegistryKey> key =
      platform::RegistryKey::Create(platform::RegHive::LocalMachine, keyPath_, kCounterAccess);
  if (!key) return;
  for (std::size_t kind = 0; kind < names_.size(); ++kind) {
    std::uint32_t count = 0;
    const std::optional<platform::RegValue> v = key->Query(names_[kind]);
    if (v && v->type == platform::RegType::Dword) count = platform::DwordFromData(v->data);
    count += kept_[kind].load();  // wraps as the stored counter would
    text.append(names_[kind]).append("=").append(std::to_string(count)).append("\r\n");
  }
}

void DetectionCounters::Said(const std::string& problem) {
  {
    platform::MutexLock lock(saidMutex_);
    if (std::find(said_.begin(), said_.end(), problem) != said_.end() || said_.size() >= kMaxSaid)
      return;
    said_.push_back(problem);
    anySaid_ = true;
  }
  report_(problem);  // outside the lock: it writes to files
}

void DetectionCounters::Recovered() {
  if (!anySaid_.load(std::memory_order_relaxed)) return;  // the common case takes no lock
  platform::MutexLock lock(saidMutex_);
  said_.clear();
  anySaid_ = false;
}

}  // namespace ql
