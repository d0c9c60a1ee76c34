// Registry reads with a chosen 32/64-bit view, opening keys with the least rights that work, and
// the registration of an event-log source.
//
// The service's keys (its counters, the product ID it reads) live in the registry's 32-bit view.
// This build is 64-bit on Windows, where a key opened without view bits lands in the 64-bit
// view; so TMyRegistry set to 32 bits asks for the 32-bit view explicitly
// (platform::Registry32BitViewBits()). A fresh object that was never given a width still opens
// keys in the process's default view.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Registry.h"

namespace ql {

// A root key, the access mask used to open keys, and one current open key with its path.
//
// Key paths: a path beginning with a backslash counts from the root key (the backslash is
// dropped); any other path counts from the current key when one is open, otherwise from the
// root key.
class TRegistry {
 public:
  TRegistry() = default;  // root key HKEY_CURRENT_USER, access KEY_ALL_ACCESS, no current key
  virtual ~TRegistry() = default;
  TRegistry(const TRegistry&) = delete;
  TRegistry& operator=(const TRegistry&) = delete;

  platform::RegHive RootKey() const { return FRootKey; }
  // Closes the current key.
  void SetRootKey(platform::RegHive root);
  std::uint32_t Access() const { return FAccess; }
  void SetAccess(std::uint32_t access) { FAccess = access; }

  bool HasCurrentKey() const { return FCurrentKey.has_value(); }
  // The current key's path from the root key, without a leading backslash.
  const std::string& CurrentPath() const { return FCurrentPath; }

  // Opens the key with the access mask, creating it first when asked, and makes it the current
  // key. False when it cannot be opened (or created).
  bool OpenKey(std::string_view key, bool canCreate);
  void CloseKey();

  // The type and data size of a value of the current key; nothing when there is no current key,
  // no such value, or the value cannot be read.
  std::optional<platform::RegType> GetDataType(std::string_view name) const;
  std::optional<std::size_t> GetDataSize(std::string_view name) const;

 protected:
  // Where a key path leads, as a path from the root key.
  std::string KeyPathFor(std::string_view key) const;
  // Opening (or creating) a key of the root key with an access mask: the one way this class
  // reaches the registry. A subclass may stand in for it.
  virtual std::optional<platform::RegistryKey> OpenSystemKey(std::string_view path,
                                                             std::uint32_t access,
                                                             bool canCreate) const;
  void SetCurrentKey(platform::RegistryKey key, std::string path);
  // The value's type and data; nothing when it does not exist. Raises ERegistryException naming
  // the value when the read fails or there is no current key.
  std::optional<platform::RegValue> ReadData(std::string_view name) const;

 private:
  platform::RegHive FRootKey = platform::RegHive::CurrentUser;
  std::uint32_t FAccess = platform::KEY_ALL_ACCESS;
  std::optional<platform::RegistryKey> FCurrentKey;
  std::string FCurrentPath;
};

// The registry with a 32- or 64-bit view.
class TMyRegistry : public TRegistry {
 public:
  TMyRegistry() = default;  // Bits 32, no view bit in the access mask

  std::uint8_t Bits() const { return FBits; }
  // 32 or 64; any other width raises std::invalid_argument "Windows Registry only supported
  // with 32 or 64 bits!" and changes nothing.
  virtual void SetBits(std::uint8_t bits);

  // Opens a key for reading with the least rights that work (KEY_READ; then READ_CONTROL,
  // KEY_ENUMERATE_SUB_KEYS and KEY_QUERY_VALUE; then KEY_QUERY_VALUE) and makes it the current
  // key. The access mask is left as it was.
  bool OpenKeyReadOnly(std::string_view key);
  // Whether the key can be opened for reading; the current key stays as it is.
  bool KeyExists(std::string_view key) const;

  // A REG_SZ or REG_EXPAND_SZ value of the current key up to its first NUL, variables not
  // expanded; empty when the value's size cannot be had.
  std::string ReadTextValue(std::string_view name);
  // A REG_MULTI_SZ value of the current key, every string followed by CR LF; empty when its size
  // cannot be had or is 0. Raises ERegistryException for a value of another type.
  std::string ReadMultiTextValue(std::string_view name);

 private:
  // The access mask for these rights: the view bits of the access mask, plus KEY_WOW64_64KEY
  // for the 64-bit view.
  std::uint32_t ReadMask(std::uint32_t rights) const;

  std::uint8_t FBits = 32;
};

// Reads one value as text with a fresh TMyRegistry of the given width, the key path counting
// from the root key. REG_SZ and REG_EXPAND_SZ give the text up to the first NUL, REG_MULTI_SZ its
// strings each followed by CR LF; the result is then true. A key that cannot be opened, a
// missing value or one of another type give false and leave value as it was. An invalid width
// and failures of the data read itself are raised to the caller.
bool ReadRegistryText(platform::RegHive root, std::string_view keyPath, std::string_view valueName,
                      std::uint8_t bits, std::string& value);

// Whether the key can be opened for reading. view 0: the 32-bit view, 1: the 64-bit view, any
// other value: the default view. Every error gives false.
bool RegistryKeyExists(platform::RegHive root, std::string_view keyPath, std::uint8_t view);

// Registers an event-log source below HKEY_LOCAL_MACHINE
// "SYSTEM\CurrentControlSet\Services\EventLog\<logName>\<sourceName>\": EventMessageFile
// (REG_EXPAND_SZ) and TypesSupported (REG_DWORD), and, when categoryCount > 0,
// CategoryMessageFile and CategoryCount. False when the key can be neither opened nor created;
// a failing write raises ERegistryException.
bool RegisterEventLogSource(std::string_view logName, std::string_view sourceName,
                            std::string_view messageFile, std::uint32_t categoryCount,
                            std::int32_t typesSupported);

}  // namespace ql
