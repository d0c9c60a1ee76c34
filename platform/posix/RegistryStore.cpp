/*
 * Sets up a store's shared counter file and hands out the process's current store. OpenCounters
 * works on a pooled connection held by a Lease, which gives it back on destruction. A Lease keeps
 * a plain pointer to its store, so the shared_ptr must outlive it.
 */
#include "platform/posix/RegistryStore.h"

#include <utility>

#include "platform/Debug.h"

namespace ql::platform::store {

Lease::~Lease() {
  // A moved-from lease holds null, so a connection is given back once.
  if (c_) store_->Release(std::move(c_));
}

Mutex* Lease::Writers() const {
  return store_->Writers();
}

// Counters calls this through call_once, so a null result stands for the Store's lifetime.
std::unique_ptr<CounterFile> Store::OpenCounters() {
  OpenFailure failure;
  std::optional<Lease> lease = TryAcquire(failure);
  if (!lease) return nullptr;
  Connection& c = **lease;
  std::string reason;
  std::unique_ptr<CounterFile> file;
  try {
    const auto storeId = [&c] {
      Stmt s(c, kSelectStoreId);
      return s.Step() ? s.ColBytes(0) : std::string();
    };
    const std::string counters = path_ + ".counters";
    if (c.ReadOnly()) {
      file = CounterFile::Open(counters, path_, storeId(), true, {}, &reason);
    } else {
      WriteTransaction t(c, lease->Writers());
      Stmt(c, kCreateMeta).Run();
      Stmt(c, kMakeStoreId).Run();
      const auto fold = [&c](std::int64_t keyId, std::string_view name, std::uint32_t count) {
        // Only where the counter is still in the store: a file left from a store since
        // replaced names rows that are not there.
        if (const auto v = SelectValue(c, keyId, name); v && v->type == RegType::Dword)
          UpsertValue(c, keyId, name, RegType::Dword, DwordToData(count));
      };
      // The id is read inside the transaction that may just have made it, before Commit.
      file = CounterFile::Open(counters, path_, storeId(), false, fold, &reason);
      t.Commit();
    }
  } catch (const ERegistryException& e) {
    reason = e.what();
    // If Commit throws, file is already set and must not be handed out.
    file.reset();
  }
  if (!file) DebugOutput("Detection counters count by transactions: " + reason);
  return file;
}

// Creating the store opens nothing, so the lock is brief.
std::shared_ptr<Store> CurrentStore() {
  struct Current {
    Mutex mutex;
    std::shared_ptr<Store> store QL_GUARDED_BY(mutex);
  };
  static Current current;
  std::string path = RegistryStorePath();
  MutexLock lock(current.mutex);
  // After a path change, callers holding the old store keep it alive.
  if (!current.store || current.store->path() != path)
    current.store = std::make_shared<Store>(std::move(path));
  return current.store;
}

}  // namespace ql::platform::store
