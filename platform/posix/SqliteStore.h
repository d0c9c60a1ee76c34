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
// This file: the store's SQLite side (connections, statements, transactions, the schema, and the
// row operations on keys and values), used by the key API (RegistryPosix.cpp) and the store's
// pool (RegistryStore.h).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/Mutex.h"
#include "platform/Registry.h"

namespace ql::platform::store {

// Windows system codes, so that callers see the same numbers on every platform.
inline constexpr long kErrorFileNotFound = 2;
inline constexpr long kErrorAccessDenied = 5;
inline constexpr long kErrorInvalidParameter = 87;
inline constexpr long kErrorBadDb = 1009;
inline constexpr long kErrorCantOpen = 1011;
inline constexpr long kErrorIoFailed = 1016;

// The hive's root row id: hive roots are rows with fixed ids and parent 0.
std::int64_t HiveId(RegHive hive);

// The statements; a connection caches each prepared one by its address.
inline constexpr char kBegin[] = "BEGIN IMMEDIATE";
inline constexpr char kCommit[] = "COMMIT";
inline constexpr char kBeginRead[] = "BEGIN";
inline constexpr char kFindChild[] = "SELECT id FROM keys WHERE parent = ?1 AND name = ?2";
inline constexpr char kInsertChild[] = "INSERT INTO keys(parent, name) VALUES(?1, ?2)";
inline constexpr char kKeyExists[] = "SELECT 1 FROM keys WHERE id = ?1";
inline constexpr char kHasChildren[] = "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1";
inline constexpr char kDeleteKeyValues[] = "DELETE FROM vals WHERE key_id = ?1";
inline constexpr char kDeleteKeyRow[] = "DELETE FROM keys WHERE id = ?1";
inline constexpr char kSelectValue[] = "SELECT type, data FROM vals WHERE key_id = ?1 AND name = ?2";
inline constexpr char kUpsertValue[] =
    "INSERT INTO vals(key_id, name, type, data) VALUES(?1, ?2, ?3, ?4) "
    "ON CONFLICT(key_id, name) DO UPDATE SET type = excluded.type, data = excluded.data";
inline constexpr char kDeleteValue[] = "DELETE FROM vals WHERE key_id = ?1 AND name = ?2";
inline constexpr char kValueNames[] = "SELECT name FROM vals WHERE key_id = ?1 ORDER BY name";
inline constexpr char kSubKeyNames[] = "SELECT name FROM keys WHERE parent = ?1 ORDER BY name";
// The store's identity, which ties the counter file to it: a random value made once.
inline constexpr char kCreateMeta[] =
    "CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY, value BLOB NOT NULL)";
inline constexpr char kMakeStoreId[] =
    "INSERT OR IGNORE INTO meta(name, value) VALUES('counters-id', randomblob(16))";
inline constexpr char kSelectStoreId[] = "SELECT value FROM meta WHERE name = 'counters-id'";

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

// The Windows code for a SQLite result code.
long CodeFor(int rc);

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
  explicit WriteTransaction(Connection& c, Mutex* writers = nullptr) : c_(c), turn_(writers) {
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
  MaybeMutexLock turn_;  // released after the rollback above, if any
};

// Ends a read transaction; nothing was written, so its end cannot fail in a way that matters.
struct ReadEnd {
  Connection& c;
  ~ReadEnd() { sqlite3_exec(c.db(), "COMMIT", nullptr, nullptr, nullptr); }
};

// Why a store could not be had: the Windows code callers act on, and the system's own words
// (empty: the code's text says it all).
struct OpenFailure {
  long code = 0;
  std::string reason;
};

// Opens a connection to the store at path (making the store and its folder when missing);
// nothing when it cannot be had, with failure set.
std::unique_ptr<Connection> OpenConnection(const std::string& path, OpenFailure& failure);

// Row operations, inside a transaction of the caller's.
std::optional<std::int64_t> FindChild(Connection& c, std::int64_t parent, std::string_view name);
std::optional<std::int64_t> FindKey(Connection& c, RegHive hive,
                                    const std::vector<std::string_view>& parts);
std::int64_t CreateKeyPath(Connection& c, RegHive hive, const std::vector<std::string_view>& parts);
std::optional<RegValue> SelectValue(Connection& c, std::int64_t keyId, std::string_view name);
void UpsertValue(Connection& c, std::int64_t keyId, std::string_view name, RegType type,
                 std::string_view data);

}  // namespace ql::platform::store
