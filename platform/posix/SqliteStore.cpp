#include "platform/posix/SqliteStore.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

namespace ql::platform::store {

namespace {

constexpr int kBusyTimeoutMs = 30000;
constexpr int kSchemaVersion = 1;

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


}  // namespace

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


long CodeFor(int rc) {
  const int primary = rc & 0xFF;
  return (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) ? kErrorBadDb : kErrorIoFailed;
}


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

}  // namespace ql::platform::store
