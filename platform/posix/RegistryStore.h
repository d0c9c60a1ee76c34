// The registry store of one file on POSIX: the pool of its SQLite connections, this process's
// caches of resolved keys and counter slots, and its counter file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/Mutex.h"
#include "platform/posix/CounterFile.h"
#include "platform/posix/SqliteStore.h"

namespace ql::platform::store {

inline constexpr std::size_t kMaxIdleConnections = 16;

inline std::string UpperName(std::string_view name) {
  std::string u(name);
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return u;
}


class Store;

// A connection borrowed from a store for one operation.
class Lease {
 public:
  Lease(Store& store, std::unique_ptr<Connection> c) : store_(&store), c_(std::move(c)) {}
  Lease(Lease&& o) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();
  Connection& operator*() const { return *c_; }
  Connection* operator->() const { return c_.get(); }
  // The queue of this process's writers to the store.
  Mutex* Writers() const;

 private:
  Store* store_;
  std::unique_ptr<Connection> c_;
};

class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  // Nothing when no connection can be opened; failure then says why.
  std::optional<Lease> TryAcquire(OpenFailure& failure) {
    {
      MutexLock lock(poolMutex_);
      if (!idle_.empty()) {
        std::unique_ptr<Connection> c = std::move(idle_.back());
        idle_.pop_back();
        return Lease(*this, std::move(c));
      }
    }
    std::unique_ptr<Connection> c = OpenConnection(path_, failure);
    if (!c) return std::nullopt;
    return Lease(*this, std::move(c));
  }

  Lease Acquire() {
    OpenFailure failure;
    std::optional<Lease> l = TryAcquire(failure);
    if (!l) throw StoreError(path_, failure.reason, failure.code);
    return std::move(*l);
  }

  Mutex* Writers() { return &writers_; }

  // The shared counter file; null when it cannot be had (then counters use transactions). The
  // first call sets it up in a write transaction of its own: never call it for the first time
  // inside one.
  CounterFile* Counters() {
    std::call_once(countersOnce_, [this] { counters_ = OpenCounters(); });
    return counters_.get();
  }

  // A counter's slot as this process last found it (null: look it up).
  CounterSlot* CachedSlot(std::int64_t keyId, std::string_view upperName) {
    MutexLock lock(cacheMutex_);
    const auto it = slots_.find(SlotKey(keyId, upperName));
    return it == slots_.end() ? nullptr : it->second;
  }
  void RememberSlot(std::int64_t keyId, std::string_view upperName, CounterSlot* slot) {
    MutexLock lock(cacheMutex_);
    slots_[SlotKey(keyId, upperName)] = slot;
  }

  // Resolved key paths: "hive:PATH" -> row id.
  std::optional<std::int64_t> CachedKey(const std::string& hivePath) {
    MutexLock lock(cacheMutex_);
    const auto it = keys_.find(hivePath);
    if (it == keys_.end()) return std::nullopt;
    return it->second;
  }
  void RememberKey(const std::string& hivePath, std::int64_t id) {
    MutexLock lock(cacheMutex_);
    keys_[hivePath] = id;
  }
  void ForgetKeys() {
    MutexLock lock(cacheMutex_);
    keys_.clear();
  }

  void Release(std::unique_ptr<Connection> c) {
    if (!c || c->InTransaction()) return;  // a connection left mid-transaction is not reused
    MutexLock lock(poolMutex_);
    if (idle_.size() < kMaxIdleConnections) idle_.push_back(std::move(c));
    // otherwise it closes here, after the lock is released (c is destroyed last)
  }

 private:
  const std::string path_;
  // The pool of idle connections: any thread takes one out or puts one back under the lock, and
  // opens or closes connections outside it.
  Mutex poolMutex_;
  std::vector<std::unique_ptr<Connection>> idle_ QL_GUARDED_BY(poolMutex_);
  // Not a guard of data: this process's writers take turns on it (WriteTransaction).
  Mutex writers_;

  std::unique_ptr<CounterFile> OpenCounters();

  static std::string SlotKey(std::int64_t keyId, std::string_view upperName) {
    std::string k = std::to_string(keyId);
    k += '\\';
    k += upperName;
    return k;
  }
  std::once_flag countersOnce_;
  std::unique_ptr<CounterFile> counters_;
  Mutex cacheMutex_;
  std::unordered_map<std::string, CounterSlot*> slots_ QL_GUARDED_BY(cacheMutex_);
  std::unordered_map<std::string, std::int64_t> keys_ QL_GUARDED_BY(cacheMutex_);
};

// The store of the configured path (RegistryStorePath), made anew when the path changes.
std::shared_ptr<Store> CurrentStore();

}  // namespace ql::platform::store
