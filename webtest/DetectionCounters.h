// The detection counters of the engine: one REG_DWORD per detection kind under the statistics
// key, counted where the verdicts are made and reported on the statistics route.
//
// Counting never changes a verdict: a count that cannot be written (the store busy, full,
// read-only or unreachable, the key deleted by another process) is kept in memory, said once
// per kind of failure through the report function, and written with the next count, the next
// statistics request or the next Retry. Statistics report the kept counts with the stored ones,
// so they still equal the detections answered.
//
// Concurrency: any number of threads count and ask at once. The kept counts are atomics; the
// failures already said are guarded by their own mutex, held only to look at or change that
// list (never across a store operation).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Mutex.h"
#include "platform/Registry.h"

namespace ql {

class DetectionCounters {
 public:
  using Report = std::function<void(std::string_view)>;

  // names: the value name of each kind, by kind; keyPath: the key under HKEY_LOCAL_MACHINE;
  // report: where failures are said (never null; the caller's choice of standard error and log).
  DetectionCounters(const std::array<std::string_view, 5>& names, std::string_view keyPath,
                    Report report);

  // Says (once) when the counters' key can be neither opened nor created; for start-up.
  void Check();
  // Adds one to the kind's counter (with any count kept for it). Never throws.
  void Count(std::size_t kind) noexcept;
  // The counters as "Name=Count" lines, each ended by CR LF, the kept counts included; the empty
  // text when the key can be neither opened nor created. Tries to write the kept counts first.
  void StatsText(std::string& text);
  // Tries to write the kept counts, at most once per retryMillis; cheap when nothing is kept.
  void Retry(std::int64_t nowMillis, std::int64_t retryMillis = 2000) noexcept;

  // Where counters under keyPath live, for messages: the store file, or the key on Windows.
  static std::string Location(std::string_view keyPath);

 private:
  // Writes by more into the kind's counter; false (with the failure said once) when it could
  // not. A key deleted meanwhile is made again once.
  bool Write(std::size_t kind, std::uint32_t by) noexcept;
  // Adds by to the kind's counter in key; what the store refused, in words, when it does.
  platform::Status Increment(platform::RegistryKey& key, std::size_t kind, std::uint32_t by) const;
  // Keeps a count that could not be written, for the next try.
  void Keep(std::size_t kind, std::uint32_t by) noexcept;
  // The counters' key, opened or made; nothing (with *status saying why, in words) when it
  // cannot be had.
  std::optional<platform::RegistryKey> OpenKey(platform::Status* status) const;
  void WriteKept() noexcept;
  void Said(const std::string& problem);
  void Recovered();

  const std::array<std::string_view, 5> names_;
  const std::string keyPath_;
  const Report report_;
  std::array<std::atomic<std::uint32_t>, 5> kept_{};
  std::atomic<bool> anyKept_{false};
  std::atomic<std::int64_t> lastRetry_{0};
  std::atomic<bool> anySaid_{false};  // said_ is not empty: a success must clear it
  platform::Mutex saidMutex_;
  std::vector<std::string> said_ QL_GUARDED_BY(saidMutex_);  // failures said since the last success
};

}  // namespace ql
