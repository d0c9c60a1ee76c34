// The registry on Windows: the system registry through the ANSI functions.
#include <windows.h>

#include <string>

#include "platform/Registry.h"
#include "platform/win32/ErrorText.h"

namespace ql::platform {

namespace {

HKEY HiveHandle(RegHive hive) {
  switch (hive) {
    case RegHive::ClassesRoot:
      return HKEY_CLASSES_ROOT;
    case RegHive::CurrentUser:
      return HKEY_CURRENT_USER;
    case RegHive::LocalMachine:
      return HKEY_LOCAL_MACHINE;
    case RegHive::Users:
      return HKEY_USERS;
  }
  return HKEY_LOCAL_MACHINE;
}

[[noreturn]] void Fail(const std::string& what, LONG code) {
  throw ERegistryException("registry: " + what + " failed with error " + std::to_string(code));
}

std::string ValueText(std::string_view name) {
  return "value '" + std::string(name) + "'";
}

void SetError(Status* status, LONG code) {
  if (status) *status = code == ERROR_SUCCESS ? Status::OK() : Win32Error(static_cast<DWORD>(code));
}

// Serialises counter increments of every process of the machine. The service runs in session 0
// and owns the global name; a process that may not use the global namespace falls back to its
// session's name, so it is serialised against its own session only.
class CounterLock {
 public:
  CounterLock() : mutex_(Mutex()) {
    if (mutex_) {
      const DWORD r = WaitForSingleObject(mutex_, INFINITE);
      // An abandoned mutex is owned all the same; its holder died between read and write, which
      // leaves the counter consistent.
      held_ = (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED);
    }
  }
  ~CounterLock() {
    if (held_) ReleaseMutex(mutex_);
  }
  CounterLock(const CounterLock&) = delete;
  CounterLock& operator=(const CounterLock&) = delete;

 private:
  struct Handle {
    HANDLE h = nullptr;
    ~Handle() {
      if (h) CloseHandle(h);
    }
  };
  static HANDLE Mutex() {
    static const Handle handle = [] {
      Handle m;
      m.h = CreateMutexA(nullptr, FALSE, "Global\\QLFirewallCounterLock");
      if (!m.h) m.h = CreateMutexA(nullptr, FALSE, "Local\\QLFirewallCounterLock");
      return m;
    }();
    return handle.h;
  }
  HANDLE mutex_;
  bool held_ = false;
};

}  // namespace

struct RegistryKey::Impl {
  HKEY key = nullptr;
  ~Impl() {
    if (key) RegCloseKey(key);
  }
};

RegistryKey::RegistryKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RegistryKey::RegistryKey(RegistryKey&&) noexcept = default;
RegistryKey& RegistryKey::operator=(RegistryKey&&) noexcept = default;
RegistryKey::~RegistryKey() = default;

std::optional<RegistryKey> RegistryKey::Open(RegHive hive, std::string_view path,
                                             std::uint32_t access, Status* status) {
  const std::string p(TrimKeyPath(path));
  HKEY h = nullptr;
  const LONG r = RegOpenKeyExA(HiveHandle(hive), p.c_str(), 0, access, &h);
  SetError(status, r);
  if (r != ERROR_SUCCESS) return std::nullopt;
  auto impl = std::make_unique<Impl>();
  impl->key = h;
  return RegistryKey(std::move(impl));
}

std::optional<RegistryKey> RegistryKey::Create(RegHive hive, std::string_view path,
                                               std::uint32_t access, Status* status) {
  const std::string p(TrimKeyPath(path));
  HKEY h = nullptr;
  const LONG r = RegCreateKeyExA(HiveHandle(hive), p.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 access, nullptr, &h, nullptr);
  SetError(status, r);
  if (r != ERROR_SUCCESS) return std::nullopt;
  auto impl = std::make_unique<Impl>();
  impl->key = h;
  return RegistryKey(std::move(impl));
}

bool RegistryKey::DeleteKey(RegHive hive, std::string_view path, std::uint32_t viewBits) {
  const std::string p(TrimKeyPath(path));
  if (p.empty()) return false;
  const REGSAM view = viewBits & (KEY_WOW64_32KEY | KEY_WOW64_64KEY);
  return RegDeleteKeyExA(HiveHandle(hive), p.c_str(), view, 0) == ERROR_SUCCESS;
}

namespace {
HKEY OpenHandle(const std::unique_ptr<RegistryKey::Impl>& impl) {
  if (!impl || !impl->key) throw ERegistryException("registry key is not open");
  return impl->key;
}
}  // namespace

std::optional<RegValue> RegistryKey::Query(std::string_view name) const {
  const HKEY h = OpenHandle(impl_);
  const std::string n(name);
  DWORD type = 0;
  DWORD size = 0;
  LONG r = RegQueryValueExA(h, n.c_str(), nullptr, &type, nullptr, &size);
  if (r == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (r != ERROR_SUCCESS) Fail("reading " + ValueText(name), r);
  // The value may grow between the two calls; ask again with the size the system reports.
  for (;;) {
    std::string data(size, '\0');
    DWORD got = size;
    r = RegQueryValueExA(h, n.c_str(), nullptr, &type,
                         reinterpret_cast<BYTE*>(data.empty() ? nullptr : data.data()), &got);
    if (r == ERROR_MORE_DATA) {
      size = got > size ? got : size * 2 + 16;
      continue;
    }
    if (r == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (r != ERROR_SUCCESS) Fail("reading " + ValueText(name), r);
    data.resize(got < size ? got : size);
    RegValue v;
    v.type = static_cast<RegType>(type);
    v.data = std::move(data);
    return v;
  }
}

void RegistryKey::Set(std::string_view name, RegType type, std::string_view data) {
  const HKEY h = OpenHandle(impl_);
  const std::string n(name);
  const LONG r =
      RegSetValueExA(h, n.c_str(), 0, static_cast<DWORD>(type),
                     reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()));
  if (r != ERROR_SUCCESS) Fail("writing " + ValueText(name), r);
}

bool RegistryKey::DeleteValue(std::string_view name) {
  const HKEY h = OpenHandle(impl_);
  const std::string n(name);
  const LONG r = RegDeleteValueA(h, n.c_str());
  if (r == ERROR_FILE_NOT_FOUND) return false;
  if (r != ERROR_SUCCESS) Fail("deleting " + ValueText(name), r);
  return true;
}

std::vector<std::string> RegistryKey::ValueNames() const {
  const HKEY h = OpenHandle(impl_);
  DWORD maxLen = 0;
  LONG r = RegQueryInfoKeyA(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            &maxLen, nullptr, nullptr, nullptr);
  if (r != ERROR_SUCCESS) Fail("listing values", r);
  std::vector<std::string> names;
  std::string buf(maxLen + 1, '\0');
  for (DWORD i = 0;;) {
    DWORD len = static_cast<DWORD>(buf.size());
    r = RegEnumValueA(h, i, buf.data(), &len, nullptr, nullptr, nullptr, nullptr);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r == ERROR_MORE_DATA) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (r != ERROR_SUCCESS) Fail("listing values", r);
    names.emplace_back(buf.data(), len);
    ++i;
  }
  return names;
}

std::vector<std::string> RegistryKey::SubKeyNames() const {
  const HKEY h = OpenHandle(impl_);
  DWORD maxLen = 0;
  LONG r = RegQueryInfoKeyA(h, nullptr, nullptr, nullptr, nullptr, &maxLen, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr);
  if (r != ERROR_SUCCESS) Fail("listing subkeys", r);
  std::vector<std::string> names;
  std::string buf(maxLen + 1, '\0');
  for (DWORD i = 0;;) {
    DWORD len = static_cast<DWORD>(buf.size());
    r = RegEnumKeyExA(h, i, buf.data(), &len, nullptr, nullptr, nullptr, nullptr);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r == ERROR_MORE_DATA) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (r != ERROR_SUCCESS) Fail("listing subkeys", r);
    names.emplace_back(buf.data(), len);
    ++i;
  }
  return names;
}

std::uint32_t RegistryKey::IncrementDword(std::string_view name, std::uint32_t by) {
  OpenHandle(impl_);
  const CounterLock lock;
  std::uint32_t count = 0;
  if (const auto v = Query(name); v && v->type == RegType::Dword) count = DwordFromData(v->data);
  count += by;  // wraps after 4294967295
  SetDword(name, count);
  return count;
}

// Windows keeps its registry itself; there is no store file.
std::string DefaultRegistryStorePath() {
  return std::string();
}

std::uint32_t Registry32BitViewBits() {
  return sizeof(void*) == 8 ? KEY_WOW64_32KEY : 0;
}

}  // namespace ql::platform
