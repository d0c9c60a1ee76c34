// The registry: hives, keys and typed values.
//
// Windows: the system registry (RegOpenKeyExA, RegCreateKeyExA, RegQueryValueExA, ...).
// POSIX: a persistent store with the same model, kept in an SQLite database (WAL mode) so that
// it survives restarts and crashes and can be shared by several processes and threads. Its
// location is a setting (SetRegistryStorePath); see DefaultRegistryStorePath for the default.
// On POSIX the 32-bit and 64-bit views are one view, and keys carry no access control beyond
// the store file's own permissions.
//
// Key paths are given relative to the hive, with backslashes between their parts
// ("SOFTWARE\\Vendor\\Product"); a leading or trailing backslash is ignored. Key and value names
// compare without regard to ASCII letter case, as on Windows.
//
// Values keep their data exactly as Windows stores it: REG_SZ / REG_EXPAND_SZ data normally ends
// with a NUL byte, REG_MULTI_SZ data is NUL-separated strings ended by an extra NUL, REG_DWORD
// data is 4 bytes little-endian.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Status.h"

namespace ql::platform {

enum class RegHive { ClassesRoot, CurrentUser, LocalMachine, Users };

enum class RegType : std::uint32_t {
  None = 0,
  Sz = 1,
  ExpandSz = 2,
  Binary = 3,
  Dword = 4,
  MultiSz = 7,
};

// Access rights, with their Windows values. Where <windows.h> came first its macros of the same
// names are set aside while the constants are declared and come back afterwards, with the same
// values; code that sees both uses the names unqualified.
#pragma push_macro("KEY_QUERY_VALUE")
#undef KEY_QUERY_VALUE
#pragma push_macro("KEY_SET_VALUE")
#undef KEY_SET_VALUE
#pragma push_macro("KEY_CREATE_SUB_KEY")
#undef KEY_CREATE_SUB_KEY
#pragma push_macro("KEY_ENUMERATE_SUB_KEYS")
#undef KEY_ENUMERATE_SUB_KEYS
#pragma push_macro("KEY_WOW64_64KEY")
#undef KEY_WOW64_64KEY
#pragma push_macro("KEY_WOW64_32KEY")
#undef KEY_WOW64_32KEY
#pragma push_macro("READ_CONTROL")
#undef READ_CONTROL
#pragma push_macro("KEY_READ")
#undef KEY_READ
#pragma push_macro("KEY_WRITE")
#undef KEY_WRITE
#pragma push_macro("KEY_ALL_ACCESS")
#undef KEY_ALL_ACCESS
inline constexpr std::uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr std::uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr std::uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr std::uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr std::uint32_t KEY_WOW64_64KEY = 0x0100;
inline constexpr std::uint32_t KEY_WOW64_32KEY = 0x0200;
inline constexpr std::uint32_t READ_CONTROL = 0x00020000;
inline constexpr std::uint32_t KEY_READ = 0x00020019;
inline constexpr std::uint32_t KEY_WRITE = 0x00020006;
inline constexpr std::uint32_t KEY_ALL_ACCESS = 0x000F003F;
#pragma pop_macro("KEY_ALL_ACCESS")
#pragma pop_macro("KEY_WRITE")
#pragma pop_macro("KEY_READ")
#pragma pop_macro("READ_CONTROL")
#pragma pop_macro("KEY_WOW64_32KEY")
#pragma pop_macro("KEY_WOW64_64KEY")
#pragma pop_macro("KEY_ENUMERATE_SUB_KEYS")
#pragma pop_macro("KEY_CREATE_SUB_KEY")
#pragma pop_macro("KEY_SET_VALUE")
#pragma pop_macro("KEY_QUERY_VALUE")

// Raised for failures of the value reads and writes themselves; opening a key reports failure
// by an empty result instead.
class ERegistryException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RegValue {
  RegType type = RegType::None;
  std::string data;  // raw bytes as stored
};

// An open key. Closing happens when the object goes away. One key object may be used by several
// threads at once.
class RegistryKey {
 public:
  // Opens an existing key with the given access mask (view bits included). Nothing when it
  // does not exist or cannot be opened with that access; *status then tells why, with the
  // system's code (and ok on success). The POSIX store gives the Windows codes: 2 for a missing
  // key, 5 when write access is asked of a store it may only read, 87 for a path with an empty
  // part (these three with the Windows texts), 1009 for a store that is not one, 1011 when the
  // store itself cannot be opened or created, 1016 when reading or writing it fails (these
  // three with the system's own words, naming the store's path where they come from SQLite).
  static std::optional<RegistryKey> Open(RegHive hive, std::string_view path, std::uint32_t access,
                                         Status* status = nullptr);
  // Opens the key, creating it and its missing parents first.
  static std::optional<RegistryKey> Create(RegHive hive, std::string_view path,
                                           std::uint32_t access, Status* status = nullptr);
  // Deletes a key without subkeys, with its values; false when it does not exist, has subkeys
  // or cannot be deleted. A hive itself is never deleted.
  static bool DeleteKey(RegHive hive, std::string_view path, std::uint32_t viewBits = 0);

  RegistryKey(RegistryKey&&) noexcept;
  RegistryKey& operator=(RegistryKey&&) noexcept;
  ~RegistryKey();

  // The value's type and data; nothing when the value does not exist. "" is the default value.
  // Throws ERegistryException when the read itself fails.
  std::optional<RegValue> Query(std::string_view name) const;
  // Throws ERegistryException on failure.
  void Set(std::string_view name, RegType type, std::string_view data);
  void SetDword(std::string_view name, std::uint32_t value);
  void SetString(std::string_view name, std::string_view text, RegType type = RegType::Sz);
  // False when the value did not exist.
  bool DeleteValue(std::string_view name);
  // Names of the key's values and of its direct subkeys. Throw ERegistryException on failure.
  std::vector<std::string> ValueNames() const;
  std::vector<std::string> SubKeyNames() const;

  // One atomic read-modify-write of a counter: reads the value as REG_DWORD (a missing value or
  // one of another type counts as 0), writes that plus by, modulo 2^32, as REG_DWORD, and
  // returns the new count. Concurrent increments from threads and processes all land, and so
  // does an increment that meets a concurrent Set or DeleteValue of the same value (it counts
  // before or after it). Throws ERegistryException when the write fails, also when the key has
  // been deleted meanwhile (opening it again then makes it anew).
  std::uint32_t IncrementDword(std::string_view name, std::uint32_t by = 1);

  struct Impl;

 private:
  explicit RegistryKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// POSIX: the file that holds the registry store. The default is DefaultRegistryStorePath();
// set it before the first key is opened (keys opened earlier stay with the store they came
// from). An empty path restores the default. Windows: kept, but the system registry is used.
void SetRegistryStorePath(std::string path);
std::string RegistryStorePath();
// "/var/lib/qlfirewall/registry.db" for root; otherwise
// "$XDG_STATE_HOME/qlfirewall/registry.db" (XDG_STATE_HOME defaulting to ~/.local/state).
std::string DefaultRegistryStorePath();

// Decoding helpers shared by every reader of registry data. DwordFromData reads up to four
// bytes little-endian; missing bytes count as zero.
std::uint32_t DwordFromData(std::string_view data);
std::string DwordToData(std::uint32_t value);

// A key path as it is handed to the system: one leading and one trailing backslash dropped.
std::string_view TrimKeyPath(std::string_view path);

// The view bits that give this build the registry view a 32-bit program sees by default:
// KEY_WOW64_32KEY for a 64-bit Windows build, 0 where that view is the default already or where
// there is only one view (POSIX).
std::uint32_t Registry32BitViewBits();

}  // namespace ql::platform
