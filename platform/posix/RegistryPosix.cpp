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
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/Debug.h"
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
// The store's identity, which ties the counter file to it: a random value made once.
constexpr const char kCreateMeta[] =
    "CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY, value BLOB NOT NULL)";
constexpr const char kMakeStoreId[] =
    "INSERT OR IGNORE INTO meta(name, value) VALUES('counters-id', randomblob(16))";
constexpr const char kSelectStoreId[] = "SELECT value FROM meta WHERE name = 'counters-id'";

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// A store failure that carries the system code an open should report, and the system's own
// words for it (what() names the store's path besides).
class StoreError : public ERegistryException {
 public:
  StoreError(const std::string& path, const std::string& reason, long code)
      : ERegistryException("registry store " + path + ": " + reason), reason_(reason), code_(code) {}
  const std::string& reason() const { return reason_; }
  long code() const { return code_; }

 private:
  std::string reason_;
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
    const char* file = sqlite3_db_filename(db_.get(), "main");
    throw StoreError(file ? file : "", sqlite3_errmsg(db_.get()), CodeFor(rc));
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
  if (::stat(dir.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return true;
  errno = ENOTDIR;  // a file where the folder should be
  return false;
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

// Why a store could not be had: the Windows code callers act on, and the system's own words
// (empty: the code's text says it all).
struct OpenFailure {
  long code = 0;
  std::string reason;
};

std::unique_ptr<Connection> OpenConnection(const std::string& path, OpenFailure& failure) {
  if (!MakeParentDirectories(path)) {
    failure = {kErrorCantOpen, std::strerror(errno)};
    return nullptr;
  }
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  DbHandle db(raw);
  if (rc != SQLITE_OK) {
    const int system = raw ? sqlite3_system_errno(raw) : 0;
    failure = {kErrorCantOpen, system != 0 ? std::strerror(system) : sqlite3_errstr(rc)};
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
    if (version != kSchemaVersion) throw StoreError(path, "not a registry store", kErrorBadDb);
    if (!c->ReadOnly()) RunSetup(*c, "PRAGMA synchronous = NORMAL");
  } catch (const StoreError& e) {
    failure = {e.code(), e.reason()};
    return nullptr;
  }
  return c;
}

// ---- The shared counter file ----------------------------------------------------------------

constexpr std::size_t kCounterSlots = 1023;
constexpr std::size_t kCounterNameMax = 40;
constexpr std::size_t kStoreIdSize = 16;
constexpr char kCounterMagic[8] = {'Q', 'L', 'C', 'N', 'T', 'R', '0', '2'};
// The layout before the store's identity and the shared word; its counts are folded into the
// store when such a file is met.
constexpr char kCounterMagicV1[8] = {'Q', 'L', 'C', 'N', 'T', 'R', '0', '1'};
constexpr std::uint32_t kSlotFree = 0;
constexpr std::uint32_t kSlotReady = 1;
// The slot's word: this bit set means the count in the low 32 bits is the value.
constexpr std::uint64_t kAttached = std::uint64_t{1} << 32;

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

std::atomic_ref<std::uint32_t> Field(std::uint32_t& f) {
  return std::atomic_ref<std::uint32_t>(f);
}
std::atomic_ref<std::uint64_t> Word(std::uint64_t& w) {
  return std::atomic_ref<std::uint64_t>(w);
}

// Adds by to an attached slot's count (modulo 2^32); the new count, or nothing when the slot is
// detached (then the store's row is the value, and the caller counts there).
std::optional<std::uint32_t> AddIfAttached(CounterSlot& s, std::uint32_t by) {
  std::atomic_ref<std::uint64_t> word = Word(s.word);
  std::uint64_t now = word.load();
  while ((now & kAttached) != 0) {
    const auto count = static_cast<std::uint32_t>(static_cast<std::uint32_t>(now) + by);
    if (word.compare_exchange_weak(now, kAttached | count)) return count;
  }
  return std::nullopt;
}

// The count of an attached slot; nothing when it is detached.
std::optional<std::uint32_t> AttachedCount(CounterSlot& s) {
  const std::uint64_t now = Word(s.word).load();
  if ((now & kAttached) == 0) return std::nullopt;
  return static_cast<std::uint32_t>(now);
}

std::string UpperName(std::string_view name) {
  std::string u(name);
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return u;
}

constexpr std::size_t kCounterFileSize =
    sizeof(CounterFileHeader) + kCounterSlots * sizeof(CounterSlot);
// Folds a count of the first layout into the store (key id, upper-case name, count).
using FoldV1 = std::function<void(std::int64_t, std::string_view, std::uint32_t)>;

// Whether the open file is whole and of the store storeId.
bool CounterFileIsCurrent(int fd, std::string_view storeId) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < kCounterFileSize)
    return false;
  CounterFileHeader h{};
  if (::pread(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) return false;
  return std::memcmp(h.magic, kCounterMagic, sizeof h.magic) == 0 && h.slots == kCounterSlots &&
         storeId.size() == kStoreIdSize &&
         std::memcmp(h.storeId, storeId.data(), kStoreIdSize) == 0;
}

// Hands the attached counts of a file of the first layout to fold.
void FoldFirstLayout(int fd, const FoldV1& fold) {
  CounterFileHeader h{};
  if (::pread(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h) ||
      std::memcmp(h.magic, kCounterMagicV1, sizeof h.magic) != 0 || h.slots != kCounterSlots)
    return;
  std::vector<CounterSlotV1> slots(kCounterSlots);
  const auto bytes = static_cast<ssize_t>(slots.size() * sizeof(CounterSlotV1));
  if (::pread(fd, slots.data(), static_cast<std::size_t>(bytes), sizeof h) != bytes) return;
  for (const CounterSlotV1& s : slots) {
    if (s.state != kSlotReady) break;
    if (s.attached == 1 && s.nameLength <= kCounterNameMax)
      fold(s.keyId, std::string_view(s.name, s.nameLength), s.count);
  }
}

// Gives the file the store file's owner, group and mode where they differ in owner or group
// (a tool run as root made it), or always when made; where this process may.
void MatchStoreOwner(int fd, const std::string& storePath, bool made) {
  struct stat store {};
  struct stat own {};
  if (::stat(storePath.c_str(), &store) != 0 || ::fstat(fd, &own) != 0) return;
  const bool otherOwner = own.st_uid != store.st_uid || own.st_gid != store.st_gid;
  if (otherOwner) (void)::fchown(fd, store.st_uid, store.st_gid);
  if (otherOwner || made) (void)::fchmod(fd, store.st_mode & 0666);
}

// Makes the file anew for the store: the store file's owner, group and mode, its space
// allocated, every slot free, the store's identity in the header.
bool MakeCounterFile(int fd, const std::string& storePath, std::string_view storeId,
                     std::string* problem) {
  MatchStoreOwner(fd, storePath, true);
  // Never shortened: a process of another store may still have the file mapped, and must find
  // free slots there, not a fault. Allocated, not sparse: a full disk shows here, not as a fault when a mapped page is first
  // written. Where the file system cannot allocate ahead, the zeros below are written instead.
  const int allocated = ::posix_fallocate(fd, 0, static_cast<off_t>(kCounterFileSize));
  if (allocated != 0 && allocated != EOPNOTSUPP && allocated != EINVAL) {
    *problem = std::strerror(allocated);
    return false;
  }
  std::vector<char> image(kCounterFileSize, 0);
  CounterFileHeader h{};
  std::memcpy(h.magic, kCounterMagic, sizeof h.magic);
  h.slots = kCounterSlots;
  std::memcpy(h.storeId, storeId.data(), std::min(storeId.size(), kStoreIdSize));
  std::memcpy(image.data(), &h, sizeof h);
  std::size_t done = 0;
  while (done < image.size()) {
    const ssize_t n = ::pwrite(fd, image.data() + done, image.size() - done,
                               static_cast<off_t>(done));
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The open file made ready for the store storeId (under the file lock, inside a write
// transaction of the store): kept when it is current, else made anew, after the counts of a
// file of the first layout went to fold.
bool PrepareCounterFile(int fd, const std::string& storePath, std::string_view storeId,
                        const FoldV1& fold, std::string* problem) {
  if (storeId.size() != kStoreIdSize) {
    *problem = "the store has no identity";
    return false;
  }
  if (CounterFileIsCurrent(fd, storeId)) {
    MatchStoreOwner(fd, storePath, false);
    return true;
  }
  FoldFirstLayout(fd, fold);
  return MakeCounterFile(fd, storePath, storeId, problem);
}

class CounterFile {
 public:
  // The counter file of the store at storePath whose identity is storeId. Only inside a write
  // transaction of the store (a read-only store: any time, and the file is only read). A file
  // that is new, of another store, of another size or of the first layout is made anew (the
  // first layout's counts handed to fold first); nothing when the file cannot be opened, made
  // or mapped, with the reason in *reason.
  static std::unique_ptr<CounterFile> Open(const std::string& path, const std::string& storePath,
                                           std::string_view storeId, bool readOnly,
                                           const FoldV1& fold, std::string* reason) {
    const int fd = ::open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR | O_CREAT) | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (reason) *reason = path + ": " + std::strerror(errno);
      return nullptr;
    }
    void* map = MAP_FAILED;
    // One process at a time makes or resets the file; the others wait for it on the file lock.
    if (::flock(fd, readOnly ? LOCK_SH : LOCK_EX) == 0) {
      std::string problem;
      if (readOnly ? CounterFileIsCurrent(fd, storeId)
                   : PrepareCounterFile(fd, storePath, storeId, fold, &problem))
        map = ::mmap(nullptr, kCounterFileSize, PROT_READ | (readOnly ? 0 : PROT_WRITE),
                     MAP_SHARED, fd, 0);
      if (map == MAP_FAILED && reason)
        *reason = path + ": " + (problem.empty() ? std::string(std::strerror(errno)) : problem);
      ::flock(fd, LOCK_UN);
    } else if (reason) {
      *reason = path + ": " + std::strerror(errno);
    }
    ::close(fd);  // the mapping stays
    if (map == MAP_FAILED) return nullptr;
    return std::unique_ptr<CounterFile>(new CounterFile(map, kCounterFileSize));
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

  std::mutex* Writers() { return &writers_; }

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
  std::mutex writers_;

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

// Throws when the key's row is gone (deleted by another process since this one resolved it);
// the resolved paths are forgotten then, so that opening the key again finds or makes it anew.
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
  *status = code == 0 ? Status::Ok() : Status::Error(reason.empty() ? ErrorText(code) : reason, code);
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
      file = CounterFile::Open(counters, path_, storeId(), false, fold, &reason);
      t.Commit();
    }
  } catch (const ERegistryException& e) {
    reason = e.what();
    file.reset();
  }
  if (!file) DebugOutput("Detection counters count by transactions: " + reason);
  return file;
}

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
  try {
    t.Commit();
  } catch (...) {
    if (slot != nullptr) Word(slot->word).store(0);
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
