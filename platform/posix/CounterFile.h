// The shared counter file of a registry store on POSIX, "<store>.counters".
//
// Counters (IncrementDword) cost no transaction once they are set up. Each counter gets a slot
// in a small file shared by every process of the store, "<store>.counters", mapped into memory;
// an increment is one atomic compare-and-swap on the slot's word (attached flag and count
// together). The kernel keeps the mapped pages of a process that dies, so a count survives a
// kill -9 the moment the addition is done, and processes counting at once lose nothing.
//   Owner and rule: a slot is claimed, attached (its count taken from the store's value) and
//   detached (the store's value becomes the truth again) only inside a write transaction of the
//   store, which serialises that work across threads and processes. While a slot is attached
//   its count is the value: reads report it, and a read that finds the store's row behind
//   writes the count into the row (the fold), so that the database file agrees. Set, DeleteValue
//   and DeleteKey detach the slots they overwrite; because the flag and the count share one
//   word, an increment either lands before the detach (and is overwritten with the rest) or
//   sees the slot detached and counts by a transaction instead. Slots are never freed; a store
//   whose file cannot be had (read-only store, full slot table, long names) counts by
//   transactions as before.
//   The file belongs to one store: its header carries the random identity kept in the store's
//   "meta" table, and a file made for another store (the database deleted or restored from a
//   backup beside it) is reset when it is opened. It is made with the store file's owner, group
//   and mode, and its space is allocated when it is made, so that a full disk fails the set-up
//   and never an increment.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ql::platform::store {

inline constexpr std::size_t kCounterSlots = 1023;
inline constexpr std::size_t kCounterNameMax = 40;
inline constexpr std::size_t kStoreIdSize = 16;
inline constexpr char kCounterMagic[8] = {'Q', 'L', 'C', 'N', 'T', 'R', '0', '2'};
// The layout before the store's identity and the shared word; its counts are folded into the
// store when such a file is met.
inline constexpr char kCounterMagicV1[8] = {'Q', 'L', 'C', 'N', 'T', 'R', '0', '1'};
inline constexpr std::uint32_t kSlotFree = 0;
inline constexpr std::uint32_t kSlotReady = 1;
// The slot's word: this bit set means the count in the low 32 bits is the value.
inline constexpr std::uint64_t kAttached = std::uint64_t{1} << 32;

// One counter; 64 bytes. The state and the word are used through std::atomic_ref: the same
// memory is shared by every process that maps the file.
struct CounterSlot {
  std::uint32_t state;  // kSlotFree or kSlotReady (set last, with release order)
  std::uint32_t nameLength;
  std::uint64_t word;  // kAttached | count, or 0 while the store's row is the value
  std::int64_t keyId;
  char name[kCounterNameMax];  // upper-case ASCII
};
static_assert(sizeof(CounterSlot) == 64);
static_assert(std::atomic_ref<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);

// The first layout's slot, read only to fold its counts.
struct CounterSlotV1 {
  std::uint32_t state;
  std::uint32_t attached;
  std::uint32_t count;
  std::uint32_t nameLength;
  std::int64_t keyId;
  char name[kCounterNameMax];
};
static_assert(sizeof(CounterSlotV1) == 64);

struct CounterFileHeader {
  char magic[8];
  std::uint32_t slots;
  std::uint32_t reserved0;
  unsigned char storeId[kStoreIdSize];  // the store's identity (its "meta" row "counters-id")
  char reserved[32];
};
static_assert(sizeof(CounterFileHeader) == 64);

inline std::atomic_ref<std::uint32_t> Field(std::uint32_t& f) {
  return std::atomic_ref<std::uint32_t>(f);
}
inline std::atomic_ref<std::uint64_t> Word(std::uint64_t& w) {
  return std::atomic_ref<std::uint64_t>(w);
}

// Adds by to an attached slot's count (modulo 2^32); the new count, or nothing when the slot is
// detached (then the store's row is the value, and the caller counts there).
inline std::optional<std::uint32_t> AddIfAttached(CounterSlot& s, std::uint32_t by) {
  std::atomic_ref<std::uint64_t> word = Word(s.word);
  std::uint64_t now = word.load();
  while ((now & kAttached) != 0) {
    const auto count = static_cast<std::uint32_t>(static_cast<std::uint32_t>(now) + by);
    if (word.compare_exchange_weak(now, kAttached | count)) return count;
  }
  return std::nullopt;
}

// The count of an attached slot; nothing when it is detached.
inline std::optional<std::uint32_t> AttachedCount(CounterSlot& s) {
  const std::uint64_t now = Word(s.word).load();
  if ((now & kAttached) == 0) return std::nullopt;
  return static_cast<std::uint32_t>(now);
}

inline constexpr std::size_t kCounterFileSize =
    sizeof(CounterFileHeader) + kCounterSlots * sizeof(CounterSlot);
// Folds a count of the first layout into the store (key id, upper-case name, count).
using FoldV1 = std::function<void(std::int64_t, std::string_view, std::uint32_t)>;

class CounterFile {
 public:
  // The counter file of the store at storePath whose identity is storeId. Only inside a write
  // transaction of the store (a read-only store: any time, and the file is only read). A file
  // that is new, of another store, of another size or of the first layout is made anew (the
  // first layout's counts handed to fold first); nothing when the file cannot be opened, made
  // or mapped, with the reason in *reason.
  static std::unique_ptr<CounterFile> Open(const std::string& path, const std::string& storePath,
                                           std::string_view storeId, bool readOnly,
                                           const FoldV1& fold, std::string* reason);

  ~CounterFile();
  CounterFile(const CounterFile&) = delete;
  CounterFile& operator=(const CounterFile&) = delete;

  // The ready slot of a counter; nothing when it has none. Any thread, no lock.
  CounterSlot* Find(std::int64_t keyId, std::string_view upperName) const {
    for (std::size_t i = 0; i < kCounterSlots; ++i) {
      CounterSlot& s = slots_[i];
      const std::uint32_t state = Field(s.state).load(std::memory_order_acquire);
      if (state == kSlotFree) return nullptr;  // claimed in order: the rest are free too
      if (s.keyId == keyId && s.nameLength == upperName.size() &&
          std::memcmp(s.name, upperName.data(), upperName.size()) == 0)
        return &s;
    }
    return nullptr;
  }

  // A new slot, detached. Only inside a write transaction of the store; nothing when full.
  CounterSlot* Claim(std::int64_t keyId, std::string_view upperName) {
    for (std::size_t i = 0; i < kCounterSlots; ++i) {
      CounterSlot& s = slots_[i];
      if (Field(s.state).load(std::memory_order_acquire) != kSlotFree) continue;
      Word(s.word).store(0);
      s.keyId = keyId;
      s.nameLength = static_cast<std::uint32_t>(upperName.size());
      std::memcpy(s.name, upperName.data(), upperName.size());
      Field(s.state).store(kSlotReady, std::memory_order_release);
      return &s;
    }
    return nullptr;
  }

  // Detaches every slot of a key. Only inside a write transaction of the store.
  void DetachKey(std::int64_t keyId) {
    for (std::size_t i = 0; i < kCounterSlots; ++i) {
      CounterSlot& s = slots_[i];
      if (Field(s.state).load(std::memory_order_acquire) == kSlotFree) return;
      if (s.keyId == keyId) Word(s.word).store(0);
    }
  }

 private:
  CounterFile(void* map, std::size_t size)
      : map_(map),
        size_(size),
        slots_(
            reinterpret_cast<CounterSlot*>(static_cast<char*>(map) + sizeof(CounterFileHeader))) {}
  void* map_;
  std::size_t size_;
  CounterSlot* slots_;
};

}  // namespace ql::platform::store
