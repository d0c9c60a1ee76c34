// The registry on POSIX: the key API over the registry store (RegistryStore.h), whose values live
// in an SQLite database (SqliteStore.h) and whose counters count in a shared file
// (CounterFile.h); those headers say how each part works and what guards it.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Registry.h"
#include "platform/posix/RegistryStore.h"

namespace ql::platform {

using namespace store;

namespace {

constexpr std::uint32_t kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY;

// The parts of a key path; nothing when a part is empty.
std::optional<std::vector<std::string_view>> SplitKeyPath(std::string_view path) {
  std::vector<std::string_view> parts;
  path = TrimKeyPath(path);
  if (path.empty()) return parts;
  for (;;) {
    const size_t p = path.find('\\');
    const std::string_view part = path.substr(0, p);
    if (part.empty()) return std::nullopt;
    parts.push_back(part);
    if (p == std::string_view::npos) break;
    path.remove_prefix(p + 1);
  }
  return parts;
}

void RequireKey(Connection& c, Store& store, std::int64_t id) {
  Stmt s(c, kKeyExists);
  s.Int(1, id);
  if (s.Step()) return;
  store.ForgetKeys();
  throw ERegistryException("registry key has been deleted");
}

// The Windows text for each code the store gives.
std::string ErrorText(long code) {
  switch (code) {
    case kErrorFileNotFound:
      return "The system cannot find the file specified";
    case kErrorAccessDenied:
      return "Access is denied";
    case kErrorInvalidParameter:
      return "The parameter is incorrect";
    case kErrorBadDb:
      return "The configuration registry database is corrupt";
    case kErrorCantOpen:
      return "The configuration registry key could not be opened";
    case kErrorIoFailed:
      return "An I/O operation initiated by the registry failed unrecoverably";
    default:
      return "error " + std::to_string(code);
  }
}

// The status for a code; where the system gave its own words (a store that cannot be opened,
// read or written), those are the message, since they tell an operator what to mend.
void SetError(Status* status, long code, const std::string& reason = {}) {
  if (status == nullptr) return;
  *status =
      code == 0 ? Status::OK() : Status::Error(reason.empty() ? ErrorText(code) : reason, code);
}

}  // namespace

struct RegistryKey::Impl {
  std::shared_ptr<Store> store;
  std::int64_t id = 0;
  std::uint32_t access = 0;

  void Require(std::uint32_t rights) const {
    if ((access & rights) != rights)
      throw ERegistryException("registry key was not opened with the access this needs");
  }
};

namespace {

// The key's handle data; null when it cannot be opened (or created), with *status set.
std::unique_ptr<RegistryKey::Impl> OpenOrCreate(RegHive hive, std::string_view path,
                                                std::uint32_t access, Status* status, bool create) {
  const auto parts = SplitKeyPath(path);
  if (!parts) {
    SetError(status, kErrorInvalidParameter);
    return nullptr;
  }
  std::shared_ptr<Store> store = CurrentStore();
  // A key this process has resolved before (in a store it may write to) is not looked up again.
  const std::string hivePath = std::to_string(HiveId(hive)) + ":" + UpperName(TrimKeyPath(path));
  if (const auto known = store->CachedKey(hivePath)) {
    auto impl = std::make_unique<RegistryKey::Impl>();
    impl->store = std::move(store);
    impl->id = *known;
    impl->access = access;
    SetError(status, 0);
    return impl;
  }
  OpenFailure failure;
  std::optional<Lease> lease = store->TryAcquire(failure);
  if (!lease) {
    SetError(status, failure.code, failure.reason);
    return nullptr;
  }
  const bool readOnly = (*lease)->ReadOnly();
  if ((access & kWriteRights) != 0 && readOnly) {
    SetError(status, kErrorAccessDenied);
    return nullptr;
  }
  std::optional<std::int64_t> id;
  try {
    {
      // One snapshot for the whole walk, and one read lock instead of one per part.
      Stmt(**lease, kBeginRead).Run();
      const ReadEnd end{**lease};
      id = FindKey(**lease, hive, *parts);
    }
    if (!id && create) {
      WriteTransaction t(**lease, lease->Writers());
      id = CreateKeyPath(**lease, hive, *parts);
      t.Commit();
    }
  } catch (const StoreError& e) {
    SetError(status, e.code(), e.reason());
    return nullptr;
  } catch (const ERegistryException& e) {
    SetError(status, kErrorIoFailed, e.what());
    return nullptr;
  }
  if (!id) {
    SetError(status, kErrorFileNotFound);
    return nullptr;
  }
  if (!readOnly) store->RememberKey(hivePath, *id);
  auto impl = std::make_unique<RegistryKey::Impl>();
  impl->store = std::move(store);
  impl->id = *id;
  impl->access = access;
  SetError(status, 0);
  return impl;
}

}  // namespace

RegistryKey::RegistryKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RegistryKey::RegistryKey(RegistryKey&&) noexcept = default;
RegistryKey& RegistryKey::operator=(RegistryKey&&) noexcept = default;
RegistryKey::~RegistryKey() = default;

std::optional<RegistryKey> RegistryKey::Open(RegHive hive, std::string_view path,
                                             std::uint32_t access, Status* status) {
  std::unique_ptr<Impl> impl = OpenOrCreate(hive, path, access, status, false);
  if (!impl) return std::nullopt;
  return RegistryKey(std::move(impl));
}

std::optional<RegistryKey> RegistryKey::Create(RegHive hive, std::string_view path,
                                               std::uint32_t access, Status* status) {
  std::unique_ptr<Impl> impl = OpenOrCreate(hive, path, access, status, true);
  if (!impl) return std::nullopt;
  return RegistryKey(std::move(impl));
}

bool RegistryKey::DeleteKey(RegHive hive, std::string_view path, std::uint32_t /*viewBits*/) {
  const auto parts = SplitKeyPath(path);
  if (!parts || parts->empty()) return false;
  std::shared_ptr<Store> store = CurrentStore();
  OpenFailure failure;
  std::optional<Lease> lease = store->TryAcquire(failure);
  if (!lease || (*lease)->ReadOnly()) return false;
  store->ForgetKeys();
  try {
    CounterFile* counters = store->Counters();  // set up before the transaction below
    WriteTransaction t(**lease, lease->Writers());
    const auto id = FindKey(**lease, hive, *parts);
    if (!id) return false;
    if (counters != nullptr) counters->DetachKey(*id);
    {
      Stmt s(**lease, kHasChildren);
      s.Int(1, *id);
      if (s.Step()) return false;
    }
    Stmt(**lease, kDeleteKeyValues).Int(1, *id).Run();
    Stmt(**lease, kDeleteKeyRow).Int(1, *id).Run();
    t.Commit();
    return true;
  } catch (const ERegistryException&) {
    return false;
  }
}

namespace {
const RegistryKey::Impl& OpenImpl(const std::unique_ptr<RegistryKey::Impl>& impl) {
  if (!impl) throw ERegistryException("registry key is not open");
  return *impl;
}
}  // namespace

namespace {

// The slot of a counter when it has one, attached or not; any thread, no lock. Sets the counter
// file up on its first call: never first called inside a write transaction.
CounterSlot* SlotOf(Store& store, std::int64_t keyId, std::string_view name) {
  if (name.size() > kCounterNameMax) return nullptr;
  CounterFile* counters = store.Counters();
  if (counters == nullptr) return nullptr;
  const std::string upper = UpperName(name);
  CounterSlot* slot = store.CachedSlot(keyId, upper);
  if (slot == nullptr) {
    slot = counters->Find(keyId, upper);
    if (slot == nullptr) return nullptr;
    store.RememberSlot(keyId, upper, slot);
  }
  return slot;
}

// Inside a write transaction (with the counter file set up before it): the counter's value
// stops living in its slot.
void DetachCounter(Store& store, std::int64_t keyId, std::string_view name) {
  if (CounterSlot* slot = SlotOf(store, keyId, name)) Word(slot->word).store(0);
}

}  // namespace

std::optional<RegValue> RegistryKey::Query(std::string_view name) const {
  const Impl& k = OpenImpl(impl_);
  k.Require(KEY_QUERY_VALUE);
  CounterSlot* slot = SlotOf(*k.store, k.id, name);
  Lease lease = k.store->Acquire();
  std::optional<RegValue> v = SelectValue(*lease, k.id, name);
  const std::optional<std::uint32_t> counted = slot ? AttachedCount(*slot) : std::nullopt;
  if (!counted) return v;
  if (v && v->type == RegType::Dword && v->data == DwordToData(*counted)) return v;
  // The store's row is behind its slot: fold the count into it where the store may be written.
  if (!lease->ReadOnly()) {
    WriteTransaction t(*lease, lease.Writers());
    if (const auto now = AttachedCount(*slot)) {
      RegValue folded{RegType::Dword, DwordToData(*now)};
      UpsertValue(*lease, k.id, name, folded.type, folded.data);
      t.Commit();
      return folded;
    }
    return SelectValue(*lease, k.id, name);
  }
  return RegValue{RegType::Dword, DwordToData(*counted)};
}

void RegistryKey::Set(std::string_view name, RegType type, std::string_view data) {
  const Impl& k = OpenImpl(impl_);
  k.Require(KEY_SET_VALUE);
  k.store->Counters();  // set up before the transaction below
  Lease lease = k.store->Acquire();
  WriteTransaction t(*lease, lease.Writers());
  RequireKey(*lease, *k.store, k.id);
  DetachCounter(*k.store, k.id, name);
  UpsertValue(*lease, k.id, name, type, data);
  t.Commit();
}

bool RegistryKey::DeleteValue(std::string_view name) {
  const Impl& k = OpenImpl(impl_);
  k.Require(KEY_SET_VALUE);
  k.store->Counters();  // set up before the transaction below
  Lease lease = k.store->Acquire();
  WriteTransaction t(*lease, lease.Writers());
  DetachCounter(*k.store, k.id, name);
  Stmt(*lease, kDeleteValue).Int(1, k.id).Text(2, name).Run();
  const bool deleted = sqlite3_changes(lease->db()) > 0;
  t.Commit();
  return deleted;
}

namespace {
std::vector<std::string> Names(const RegistryKey::Impl& k, const char* sql) {
  Lease lease = k.store->Acquire();
  Stmt s(*lease, sql);
  s.Int(1, k.id);
  std::vector<std::string> names;
  while (s.Step()) names.push_back(s.ColBytes(0));
  return names;
}
}  // namespace

std::vector<std::string> RegistryKey::ValueNames() const {
  const Impl& k = OpenImpl(impl_);
  k.Require(KEY_QUERY_VALUE);
  return Names(k, kValueNames);
}

std::vector<std::string> RegistryKey::SubKeyNames() const {
  const Impl& k = OpenImpl(impl_);
  k.Require(KEY_ENUMERATE_SUB_KEYS);
  return Names(k, kSubKeyNames);
}

std::uint32_t RegistryKey::IncrementDword(std::string_view name, std::uint32_t by) {
  const Impl& k = OpenImpl(impl_);
  k.Require(KEY_QUERY_VALUE | KEY_SET_VALUE);
  // The common case: one atomic addition in the shared counter file (wraps after 4294967295).
  CounterSlot* slot = SlotOf(*k.store, k.id, name);
  if (slot != nullptr)
    if (const auto count = AddIfAttached(*slot, by)) return *count;
  Lease lease = k.store->Acquire();
  WriteTransaction t(*lease, lease.Writers());
  RequireKey(*lease, *k.store, k.id);
  std::uint32_t count = 0;
  if (const auto v = SelectValue(*lease, k.id, name); v && v->type == RegType::Dword)
    count = DwordFromData(v->data);
  // Set the counter up in its slot: from here on it counts there.
  CounterFile* counters = name.size() <= kCounterNameMax ? k.store->Counters() : nullptr;
  if (counters != nullptr) {
    const std::string upper = UpperName(name);
    if (slot == nullptr) slot = counters->Find(k.id, upper);
    if (slot == nullptr) slot = counters->Claim(k.id, upper);
    if (slot != nullptr) {
      k.store->RememberSlot(k.id, upper, slot);
      // Attached by another process since the look above: it counts there already.
      if (const auto counted = AddIfAttached(*slot, by)) return *counted;
    }
  }
  count += by;  // wraps after 4294967295
  UpsertValue(*lease, k.id, name, RegType::Dword, DwordToData(count));
  if (slot != nullptr) Word(slot->word).store(kAttached | count);
  // A commit that fails leaves the slot detached again, so that no count lands there that the
  // store does not hold.
  struct DetachUnlessCommitted {
    CounterSlot* slot;
    bool committed = false;
    ~DetachUnlessCommitted() {
      if (!committed && slot != nullptr) Word(slot->word).store(0);
    }
  } guard{slot};
  t.Commit();
  guard.committed = true;
  return count;
}

std::string DefaultRegistryStorePath() {
  if (::geteuid() == 0) return "/var/lib/qlfirewall/registry.db";
  std::string base;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/') {
    base = state;
  } else {
    std::string home;
    if (const char* h = std::getenv("HOME"); h && h[0] != '\0') {
      home = h;
    } else {
      struct passwd pw {};
      struct passwd* found = nullptr;
      std::vector<char> buf(16384);
      if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
          found->pw_dir)
        home = found->pw_dir;
    }
    base = home + "/.local/state";
  }
  return base + "/qlfirewall/registry.db";
}

std::uint32_t Registry32BitViewBits() {
  return 0;
}

}  // namespace ql::platform
