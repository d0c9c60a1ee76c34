// The registry store on POSIX: one SQLite database in WAL mode, shared by every thread and
// process that uses the same file.
//
// Every read-modify-write is one BEGIN IMMEDIATE transaction, so that nothing is lost between
// threads or processes: the threads of one process queue for the write lock on a mutex, other
// processes wait for it in SQLite's busy handler (up to 30 s). WAL with synchronous=NORMAL keeps
// every committed transaction when a process dies; only a power loss may cost the last few
// commits.
//
// Connections are pooled per store file: an operation borrows one (opening a new one when none
// is idle, outside any lock) and gives it back when done. A key remembers only its row id, so
// one key object may be used from several threads. Key paths once resolved are remembered per
// process (forgotten when this process deletes a key), so opening a known key reads nothing.
//
// Counters (IncrementDword) cost no transaction once they are set up. Each counter gets a slot
// in a small file shared by every process of the store, "<store>.counters", mapped into memory;
// an increment is one atomic addition on the slot's count. The kernel keeps the mapped pages of
// a process that dies, so a count survives a kill -9 the moment the addition is done, and
// processes counting at once lose nothing.
//   Owner and rule: a slot is claimed, attached (its count taken from the store's value) and
//   detached (the store's value becomes the truth again) only inside a write transaction of the
//   store, which serialises that work across threads and processes. While a slot is attached
//   its count is the value: reads report it, and a read that finds the store's row behind
//   writes the count into the row (the fold), so that the database file agrees. Set, DeleteValue
//   and DeleteKey detach the slots they overwrite. Slots are never freed; a store whose file
//   cannot be had (read-only store, full slot table, long names) counts by transactions as
//   before.
#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/Mutex.h"
#include "platform/Registry.h"

namespace ql::platform {

namespace {

// Windows system codes, so that callers see the same numbers on every platform.
constexpr long kErrorFileNotFound = 2;
constexpr long kErrorAccessDenied = 5;
constexpr long kErrorInvalidParameter = 87;
constexpr long kErrorBadDb = 1009;
constexpr long kErrorCantOpen = 1011;
constexpr long kErrorIoFailed = 1016;

constexpr int kBusyTimeoutMs = 30000;
constexpr size_t kMaxIdleConnections = 16;
constexpr int kSchemaVersion = 1;
constexpr std::uint32_t kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY;

// The hive roots are rows with fixed ids and parent 0.
std::int64_t HiveId(RegHive hive) {
  switch (hive) {
    case RegHive::ClassesRoot:
      return 1;
    case RegHive::CurrentUser:
      return 2;
    case RegHive::LocalMachine:
      return 3;
    case RegHive::Users:
      return 4;
  }
  return 0;
}

constexpr const char kSchema[] =
    "CREATE TABLE keys("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"  // ids of deleted keys never come back
    "  parent INTEGER NOT NULL,"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  UNIQUE(parent, name));"
    "CREATE TABLE vals("
    "  key_id INTEGER NOT NULL,"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  PRIMARY KEY(key_id, name)) WITHOUT ROWID;"
    "INSERT INTO keys(id, parent, name) VALUES(1, 0, 'HKEY_CLASSES_ROOT'),"
    "  (2, 0, 'HKEY_CURRENT_USER'), (3, 0, 'HKEY_LOCAL_MACHINE'), (4, 0, 'HKEY_USERS');"
    "PRAGMA user_version = 1;";

constexpr const char kBegin[] = "BEGIN IMMEDIATE";
constexpr const char kCommit[] = "COMMIT";
constexpr const char kBeginRead[] = "BEGIN";
constexpr const char kFindChild[] = "SELECT id FROM keys WHERE parent = ?1 AND name = ?2";
constexpr const char kInsertChild[] = "INSERT INTO keys(parent, name) VALUES(?1, ?2)";
constexpr const char kKeyExists[] = "SELECT 1 FROM keys WHERE id = ?1";
constexpr const char kHasChildren[] = "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1";
constexpr const char kDeleteKeyValues[] = "DELETE FROM vals WHERE key_id = ?1";
constexpr const char kDeleteKeyRow[] = "DELETE FROM keys WHERE id = ?1";
constexpr const char kSelectValue[] = "SELECT type, data FROM vals WHERE key_id = ?1 AND name = ?2";
constexpr const char kUpsertValue[] =
    "INSERT INTO vals(key_id, name, type, data) VALUES(?1, ?2, ?3, ?4) "
    "ON CONFLICT(key_id, name) DO UPDATE SET type = excluded.type, data = excluded.data";
constexpr const char kDeleteValue[] = "DELETE FROM vals WHERE key_id = ?1 AND name = ?2";
constexpr const char kValueNames[] = "SELECT name FROM vals WHERE key_id = ?1 ORDER BY name";
constexpr const char kSubKeyNames[] = "SELECT name FROM keys WHERE parent = ?1 ORDER BY name";

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// A store failure that carries the system code an open should report.
class StoreError : public ERegistryException {
 public:
  StoreError(const std::string& what, long code) : ERegistryException(what), code_(code) {}
  long code() const { return code_; }

 private:
  long code_;
};

long CodeFor(int rc) {
  const int primary = rc & 0xFF;
  return (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) ? kErrorBadDb : kErrorIoFailed;
}

// One SQLite connection with its prepared statements, used by one thread at a time.
class Connection {
 public:
  explicit Connection(DbHandle db) : db_(std::move(db)) {}

  sqlite3* db() const { return db_.get(); }
  bool ReadOnly() const { return sqlite3_db_readonly(db_.get(), "main") == 1; }
  bool InTransaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }

  [[noreturn]] void Fail(int rc) const {
    throw StoreError(std::string("registry store: ") + sqlite3_errmsg(db_.get()), CodeFor(rc));
  }

  // The statements are string constants of this file; their address is their identity.
  sqlite3_stmt* Prepare(const char* sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) return it->second.get();
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    StmtHandle s(raw);
    if (rc != SQLITE_OK) Fail(rc);
    return cache_.emplace(sql, std::move(s)).first->second.get();
  }

 private:
  DbHandle db_;  // declared first: the statements go before the connection closes
  std::unordered_map<const char*, StmtHandle> cache_;
};

// One run of a cached statement; reset when it goes away so the connection can be reused.
class Stmt {
 public:
  Stmt(Connection& c, const char* sql) : c_(c), s_(c.Prepare(sql)) {}
  ~Stmt() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Int(int i, std::int64_t v) {
    Check(sqlite3_bind_int64(s_, i, v));
    return *this;
  }
  Stmt& Text(int i, std::string_view v) {
    // A null pointer would bind NULL; an empty name is a name.
    Check(sqlite3_bind_text64(s_, i, v.empty() ? "" : v.data(), v.size(), SQLITE_TRANSIENT,
                              SQLITE_UTF8));
    return *this;
  }
  Stmt& Blob(int i, std::string_view v) {
    Check(v.empty() ? sqlite3_bind_zeroblob(s_, i, 0)
                    : sqlite3_bind_blob64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT));
    return *this;
  }
  // True while there is a row to read.
  bool Step() {
    const int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    c_.Fail(rc);
  }
  void Run() {
    while (Step()) {
    }
  }
  std::int64_t ColInt(int col) const { return sqlite3_column_int64(s_, col); }
  std::string ColBytes(int col) const {
    const void* p = sqlite3_column_blob(s_, col);
    const int n = sqlite3_column_bytes(s_, col);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }

 private:
  void Check(int rc) const {
    if (rc != SQLITE_OK) c_.Fail(rc);
  }
  Connection& c_;
  sqlite3_stmt* s_;
};

// BEGIN IMMEDIATE takes the store's write lock at once, so that the reads inside see what the
// write will replace. The store has one writer at a time in any case; the threads of this
// process queue for it on a mutex first (when given one), which hands the turn on at once where
// SQLite's lock would leave the waiters sleeping. Only other processes meet the busy wait.
class WriteTransaction {
 public:
  explicit WriteTransaction(Connection& c, std::mutex* writers = nullptr) : c_(c) {
    if (writers) turn_ = std::unique_lock<std::mutex>(*writers);
    Stmt(c_, kBegin).Run();
  }
  ~WriteTransaction() {
    if (c_.InTransaction()) sqlite3_exec(c_.db(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  void Commit() { Stmt(c_, kCommit).Run(); }

 private:
  Connection& c_;
  std::unique_lock<std::mutex> turn_;  // released after the rollback above, if any
};

// SQLite's own busy wait sleeps a millisecond and more at a time, while a writer here holds the
// lock for some tens of microseconds; short steps first keep a queue of writers moving.
int WaitWhileBusy(void* /*unused*/, int count) {
  constexpr int kShortSteps = 5;  // 50, 100, 200, 400, 800 microseconds
  constexpr long long kShortTotalUs = 1550;
  constexpr long long kLongStepUs = 2000;
  const long long waitedUs = count < kShortSteps
                                 ? 50LL * ((1LL << count) - 1)
                                 : kShortTotalUs + (count - kShortSteps) * kLongStepUs;
  if (waitedUs >= kBusyTimeoutMs * 1000LL) return 0;
  const long long stepUs = count < kShortSteps ? (50LL << count) : kLongStepUs;
  std::this_thread::sleep_for(std::chrono::microseconds(stepUs));
  return 1;
}

// Ends a read transaction; nothing was written, so its end cannot fail in a way that matters.
struct ReadEnd {
  Connection& c;
  ~ReadEnd() { sqlite3_exec(c.db(), "COMMIT", nullptr, nullptr, nullptr); }
};

bool MakeParentDirectories(const std::string& file) {
  const size_t last = file.rfind('/');
  if (last == std::string::npos || last == 0) return true;
  const std::string dir = file.substr(0, last);
  for (size_t pos = 1;; ++pos) {
    pos = dir.find('/', pos);
    const std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (pos == std::string::npos) break;
  }
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Runs a statement of the set-up, waiting out other processes that set up the same store.
void RunSetup(Connection& c, const char* sql) {
  for (int attempt = 0;; ++attempt) {
    const int rc = sqlite3_exec(c.db(), sql, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return;
    if ((rc & 0xFF) != SQLITE_BUSY || attempt >= 100) c.Fail(rc);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int SchemaVersion(Connection& c) {
  Stmt s(c, "PRAGMA user_version");
  return s.Step() ? static_cast<int>(s.ColInt(0)) : 0;
}

std::unique_ptr<Connection> OpenConnection(const std::string& path, long& error) {
  if (!MakeParentDirectories(path)) {
    error = kErrorCantOpen;
    return nullptr;
  }
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  DbHandle db(raw);
  if (rc != SQLITE_OK) {
    error = kErrorCantOpen;
    return nullptr;
  }
  auto c = std::make_unique<Connection>(std::move(db));
  try {
    sqlite3_busy_handler(c->db(), WaitWhileBusy, nullptr);
    int version = SchemaVersion(*c);
    if (version == 0 && !c->ReadOnly()) {
      RunSetup(*c, "PRAGMA journal_mode = WAL");
      WriteTransaction t(*c);
      version = SchemaVersion(*c);  // another process may have been first
      if (version == 0) {
        RunSetup(*c, kSchema);
        version = kSchemaVersion;
      }
      t.Commit();
    }
    if (version != kSchemaVersion) throw StoreError("registry store: unknown format", kErrorBadDb);
    if (!c->ReadOnly()) RunSetup(*c, "PRAGMA synchronous = NORMAL");
  } catch (const StoreError& e) {
    error = e.code();
    return nullptr;
  }
  return c;
}

// ---- The shared counter file ----------------------------------------------------------------

constexpr std::size_t kCounterSlots = 1023;
constexpr std::size_t kCounterNameMax = 40;
constexpr char kCounterMagic[8] = {'Q', 'L', 'C', 'N', 'T', 'R', '0', '1'};
constexpr std::uint32_t kSlotFree = 0;
constexpr std::uint32_t kSlotReady = 1;

// One counter; 64 bytes. The three counting fields are used through std::atomic_ref: the same
// memory is shared by every process that maps the file.
struct CounterSlot {
  std::uint32_t state;     // kSlotFree or kSlotReady (set last, with release order)
  std::uint32_t attached;  // 1: the count below is the value; 0: the store's row is
  std::uint32_t count;
  std::uint32_t nameLength;
  std::int64_t keyId;
  char name[kCounterNameMax];  // upper-case ASCII
};
static_assert(sizeof(CounterSlot) == 64);
static_assert(std::atomic_ref<std::uint32_t>::is_always_lock_free);

struct CounterFileHeader {
  char magic[8];
  std::uint32_t slots;
  char reserved[52];
};
static_assert(sizeof(CounterFileHeader) == 64);

std::atomic_ref<std::uint32_t> Field(std::uint32_t& f) {
  return std::atomic_ref<std::uint32_t>(f);
}

std::string UpperName(std::string_view name) {
  std::string u(name);
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return u;
}

class CounterFile {
 public:
  // Nothing when the file cannot be opened, made or mapped.
  static std::unique_ptr<CounterFile> Open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    constexpr std::size_t size = sizeof(CounterFileHeader) + kCounterSlots * sizeof(CounterSlot);
    void* map = MAP_FAILED;
    // The first process to come makes the file; the others wait for it on the file lock.
    if (::flock(fd, LOCK_EX) == 0) {
      struct stat st {};
      bool ok = ::fstat(fd, &st) == 0;
      if (ok && st.st_size == 0) {
        CounterFileHeader h{};
        std::memcpy(h.magic, kCounterMagic, sizeof h.magic);
        h.slots = kCounterSlots;
        ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0 &&
             ::pwrite(fd, &h, sizeof h, 0) == static_cast<ssize_t>(sizeof h);
      } else if (ok) {
        ok = static_cast<std::size_t>(st.st_size) == size;
      }
      ::flock(fd, LOCK_UN);
      if (ok) map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    ::close(fd);  // the mapping stays
    if (map == MAP_FAILED) return nullptr;
    auto* header = static_cast<CounterFileHeader*>(map);
    if (std::memcmp(header->magic, kCounterMagic, sizeof header->magic) != 0 ||
        header->slots != kCounterSlots) {
      ::munmap(map, size);
      return nullptr;
    }
    return std::unique_ptr<CounterFile>(new CounterFile(map, size));
  }

  ~CounterFile() { ::munmap(map_, size_); }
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
      Field(s.attached).store(0);
      Field(s.count).store(0);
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
      if (s.keyId == keyId) Field(s.attached).store(0);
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
  std::mutex* Writers() const;

 private:
  Store* store_;
  std::unique_ptr<Connection> c_;
};

class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  // Nothing when no connection can be opened; error then receives the code.
  std::optional<Lease> TryAcquire(long& error) {
    {
      MutexLock lock(poolMutex_);
      if (!idle_.empty()) {
        std::unique_ptr<Connection> c = std::move(idle_.back());
        idle_.pop_back();
        return Lease(*this, std::move(c));
      }
    }
    std::unique_ptr<Connection> c = OpenConnection(path_, error);
    if (!c) return std::nullopt;
    return Lease(*this, std::move(c));
  }

  Lease Acquire() {
    long error = 0;
    std::optional<Lease> l = TryAcquire(error);
    if (!l) throw StoreError("registry store cannot be opened: " + path_, error);
    return std::move(*l);
  }

  std::mutex* Writers() { return &writers_; }

  // The shared counter file; null when it cannot be had (then counters use transactions).
  CounterFile* Counters() {
    std::call_once(countersOnce_, [this] { counters_ = CounterFile::Open(path_ + ".counters"); });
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
  std::mutex writers_;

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

Lease::~Lease() {
  if (c_) store_->Release(std::move(c_));
}

std::mutex* Lease::Writers() const {
  return store_->Writers();
}

// The store of the configured path. Creating it opens nothing, so the lock is brief.
std::shared_ptr<Store> CurrentStore() {
  struct Current {
    Mutex mutex;
    std::shared_ptr<Store> store QL_GUARDED_BY(mutex);
  };
  static Current current;
  std::string path = RegistryStorePath();
  MutexLock lock(current.mutex);
  if (!current.store || current.store->path() != path)
    current.store = std::make_shared<Store>(std::move(path));
  return current.store;
}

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

std::optional<std::int64_t> FindChild(Connection& c, std::int64_t parent, std::string_view name) {
  Stmt s(c, kFindChild);
  s.Int(1, parent).Text(2, name);
  if (!s.Step()) return std::nullopt;
  return s.ColInt(0);
}

std::optional<std::int64_t> FindKey(Connection& c, RegHive hive,
                                    const std::vector<std::string_view>& parts) {
  std::int64_t id = HiveId(hive);
  for (std::string_view part : parts) {
    const auto child = FindChild(c, id, part);
    if (!child) return std::nullopt;
    id = *child;
  }
  return id;
}

std::int64_t CreateKeyPath(Connection& c, RegHive hive,
                           const std::vector<std::string_view>& parts) {
  std::int64_t id = HiveId(hive);
  for (std::string_view part : parts) {
    if (const auto child = FindChild(c, id, part)) {
      id = *child;
      continue;
    }
    Stmt(c, kInsertChild).Int(1, id).Text(2, part).Run();
    id = sqlite3_last_insert_rowid(c.db());
  }
  return id;
}

void RequireKey(Connection& c, std::int64_t id) {
  Stmt s(c, kKeyExists);
  s.Int(1, id);
  if (!s.Step()) throw ERegistryException("registry key has been deleted");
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

void SetError(Status* status, long code) {
  if (status) *status = code == 0 ? Status::Ok() : Status::Error(ErrorText(code), code);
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
  long code = 0;
  std::optional<Lease> lease = store->TryAcquire(code);
  if (!lease) {
    SetError(status, code);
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
    SetError(status, e.code());
    return nullptr;
  } catch (const ERegistryException&) {
    SetError(status, kErrorIoFailed);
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
  long code = 0;
  std::optional<Lease> lease = store->TryAcquire(code);
  if (!lease || (*lease)->ReadOnly()) return false;
  store->ForgetKeys();
  try {
    WriteTransaction t(**lease, lease->Writers());
    const auto id = FindKey(**lease, hive, *parts);
    if (!id) return false;
    if (CounterFile* counters = store->Counters()) counters->DetachKey(*id);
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

// The slot of a counter when it has one and counts there now; any thread, no lock.
CounterSlot* AttachedSlot(Store& store, std::int64_t keyId, std::string_view name) {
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
  return Field(slot->attached).load(std::memory_order_acquire) == 1 ? slot : nullptr;
}

// Inside a write transaction: the counter's value stops living in its slot.
void DetachCounter(Store& store, std::int64_t keyId, std::string_view name) {
  if (name.size() > kCounterNameMax) return;
  if (CounterFile* counters = store.Counters())
    if (CounterSlot* slot = counters->Find(keyId, UpperName(name))) Field(slot->attached).store(0);
}

std::optional<RegValue> SelectValue(Connection& c, std::int64_t keyId, std::string_view name) {
  Stmt s(c, kSelectValue);
  s.Int(1, keyId).Text(2, name);
  if (!s.Step()) return std::nullopt;
  RegValue v;
  v.type = static_cast<RegType>(static_cast<std::uint32_t>(s.ColInt(0)));
  v.data = s.ColBytes(1);
  return v;
}

void UpsertValue(Connection& c, std::int64_t keyId, std::string_view name, RegType type,
                 std::string_view data) {
  Stmt(c, kUpsertValue)
      .Int(1, keyId)
      .Text(2, name)
      .Int(3, static_cast<std::uint32_t>(type))
      .Blob(4, data)
      .Run();
}

}  // namespace

std::optional<RegValue> RegistryKey::Query(std::string_view name) const {
  const Impl& k = OpenImpl(impl_);
  k.Require(KEY_QUERY_VALUE);
  Lease lease = k.store->Acquire();
  std::optional<RegValue> v = SelectValue(*lease, k.id, name);
  CounterSlot* slot = AttachedSlot(*k.store, k.id, name);
  if (slot == nullptr) return v;
  const std::string counted = DwordToData(Field(slot->count).load());
  if (v && v->type == RegType::Dword && v->data == counted) return v;
  // The store's row is behind its slot: fold the count into it where the store may be written.
  if (!lease->ReadOnly()) {
    WriteTransaction t(*lease, lease.Writers());
    if (Field(slot->attached).load() == 1) {
      RegValue now{RegType::Dword, DwordToData(Field(slot->count).load())};
      UpsertValue(*lease, k.id, name, now.type, now.data);
      t.Commit();
      return now;
    }
    return SelectValue(*lease, k.id, name);
  }
  return RegValue{RegType::Dword, counted};
}

void RegistryKey::Set(std::string_view name, RegType type, std::string_view data) {
  const Impl& k = OpenImpl(impl_);
  k.Require(KEY_SET_VALUE);
  Lease lease = k.store->Acquire();
  WriteTransaction t(*lease, lease.Writers());
  RequireKey(*lease, k.id);
  DetachCounter(*k.store, k.id, name);
  Stmt(*lease, kUpsertValue)
      .Int(1, k.id)
      .Text(2, name)
      .Int(3, static_cast<std::uint32_t>(type))
      .Blob(4, data)
      .Run();
  t.Commit();
}

bool RegistryKey::DeleteValue(std::string_view name) {
  const Impl& k = OpenImpl(impl_);
  k.Require(KEY_SET_VALUE);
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

std::uint32_t RegistryKey::IncrementDword(std::string_view name) {
  const Impl& k = OpenImpl(impl_);
  k.Require(KEY_QUERY_VALUE | KEY_SET_VALUE);
  // The common case: one atomic addition in the shared counter file (wraps after 4294967295).
  if (CounterSlot* slot = AttachedSlot(*k.store, k.id, name))
    return Field(slot->count).fetch_add(1) + 1;
  Lease lease = k.store->Acquire();
  WriteTransaction t(*lease, lease.Writers());
  RequireKey(*lease, k.id);
  std::uint32_t count = 0;
  if (const auto v = SelectValue(*lease, k.id, name); v && v->type == RegType::Dword)
    count = DwordFromData(v->data);
  // Set the counter up in its slot: from here on it counts there.
  CounterFile* counters = name.size() <= kCounterNameMax ? k.store->Counters() : nullptr;
  CounterSlot* slot = nullptr;
  if (counters != nullptr) {
    const std::string upper = UpperName(name);
    slot = counters->Find(k.id, upper);
    if (slot == nullptr) slot = counters->Claim(k.id, upper);
    // Attached by another process since the look above: it counts there already.
    if (slot != nullptr && Field(slot->attached).load() == 1) {
      k.store->RememberSlot(k.id, upper, slot);
      return Field(slot->count).fetch_add(1) + 1;
    }
  }
  ++count;  // wraps to 0 after 4294967295
  UpsertValue(*lease, k.id, name, RegType::Dword, DwordToData(count));
  if (slot != nullptr) {
    Field(slot->count).store(count);
    Field(slot->attached).store(1, std::memory_order_release);
  }
  try {
    t.Commit();
  } catch (...) {
    if (slot != nullptr) Field(slot->attached).store(0);
    throw;
  }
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
