#include "support/kvoRegistry.h"

#include <stdexcept>
#include <utility>

#include "support/AsciiText.h"

namespace ql {

using platform::ERegistryException;
using platform::RegistryKey;
using platform::RegType;
using platform::RegValue;

namespace {

std::string Quoted(std::string_view name) {
  return "'" + std::string(name) + "'";
}

[[noreturn]] void RaiseGetDataFailed(std::string_view name) {
  throw ERegistryException("Failed to get data for " + Quoted(name));
}

// A recorded path may end in a backslash and a relative key is joined to it with another one;
// the system wants single backslashes between non-empty parts.
std::string WithoutEmptyParts(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
    out.push_back(c);
  }
  if (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

}  // namespace

// ---- TRegistry ------------------------------------------------------------------------------

void TRegistry::SetRootKey(platform::RegHive root) {
  CloseKey();
  FRootKey = root;
}

bool TRegistry::OpenKey(std::string_view key, bool canCreate) {
  std::string path = KeyPathFor(key);
  std::optional<RegistryKey> k = OpenSystemKey(path, FAccess, canCreate);
  if (!k) return false;
  SetCurrentKey(std::move(*k), std::move(path));
  return true;
}

void TRegistry::CloseKey() {
  FCurrentKey.reset();
  FCurrentPath.clear();
}

std::optional<RegType> TRegistry::GetDataType(std::string_view name) const {
  if (!FCurrentKey) return std::nullopt;
  try {
    const std::optional<RegValue> v = FCurrentKey->Query(name);
    if (!v) return std::nullopt;
    return v->type;
  } catch (const ERegistryException&) {
    return std::nullopt;
  }
}

std::optional<std::size_t> TRegistry::GetDataSize(std::string_view name) const {
  if (!FCurrentKey) return std::nullopt;
  try {
    const std::optional<RegValue> v = FCurrentKey->Query(name);
    if (!v) return std::nullopt;
    return v->data.size();
  } catch (const ERegistryException&) {
    return std::nullopt;
  }
}

std::string TRegistry::KeyPathFor(std::string_view key) const {
  if (StartsWith(key, "\\")) return std::string(key.substr(1));
  if (FCurrentKey) return FCurrentPath + "\\" + std::string(key);
  return std::string(key);
}

std::optional<RegistryKey> TRegistry::OpenSystemKey(std::string_view path, std::uint32_t access,
                                                    bool canCreate) const {
  const std::string p = WithoutEmptyParts(path);
  return canCreate ? RegistryKey::Create(FRootKey, p, access)
                   : RegistryKey::Open(FRootKey, p, access);
}

void TRegistry::SetCurrentKey(RegistryKey key, std::string path) {
  FCurrentKey = std::move(key);
  FCurrentPath = std::move(path);
}

std::optional<RegValue> TRegistry::ReadData(std::string_view name) const {
  if (!FCurrentKey) RaiseGetDataFailed(name);
  try {
    return FCurrentKey->Query(name);
  } catch (const ERegistryException&) {
    RaiseGetDataFailed(name);
  }
}

// ---- TMyRegistry ----------------------------------------------------------------------------

void TMyRegistry::SetBits(std::uint8_t bits) {
  if (bits != 32 && bits != 64)
    throw std::invalid_argument("Windows Registry only supported with 32 or 64 bits!");
  FBits = bits;
  std::uint32_t access = Access();
  if (bits == 32) {
    access &= ~platform::KEY_WOW64_64KEY;
    // A 32-bit process gets this view by default; a 64-bit build has to ask for it.
    access |= platform::Registry32BitViewBits();
  } else {
    access &= ~platform::KEY_WOW64_32KEY;
    access |= platform::KEY_WOW64_64KEY;
  }
  SetAccess(access);
}

std::uint32_t TMyRegistry::ReadMask(std::uint32_t rights) const {
  std::uint32_t mask =
      rights | (Access() & (platform::KEY_WOW64_32KEY | platform::KEY_WOW64_64KEY));
  if (FBits == 64) mask |= platform::KEY_WOW64_64KEY;
  return mask;
}

bool TMyRegistry::OpenKeyReadOnly(std::string_view key) {
  static constexpr std::uint32_t kTries[] = {
      platform::KEY_READ,
      platform::READ_CONTROL | platform::KEY_ENUMERATE_SUB_KEYS | platform::KEY_QUERY_VALUE,
      platform::KEY_QUERY_VALUE,
  };
  std::string path = KeyPathFor(key);
  for (const std::uint32_t rights : kTries) {
    std::optional<RegistryKey> k = OpenSystemKey(path, ReadMask(rights), false);
    if (k) {
      SetCurrentKey(std::move(*k), std::move(path));
      return true;
    }
  }
  return false;
}

bool TMyRegistry::KeyExists(std::string_view key) const {
  const std::uint32_t rights =
      platform::READ_CONTROL | platform::KEY_ENUMERATE_SUB_KEYS | platform::KEY_QUERY_VALUE;
  return OpenSystemKey(KeyPathFor(key), ReadMask(rights), false).has_value();
}

std::string TMyRegistry::ReadTextValue(std::string_view name) {
  if (!GetDataSize(name)) return std::string();
  const std::optional<RegValue> v = ReadData(name);
  if (!v) RaiseGetDataFailed(name);  // gone since its size was asked
  return v->data.substr(0, v->data.find('\0'));
}

std::string TMyRegistry::ReadMultiTextValue(std::string_view name) {
  const std::optional<std::size_t> size = GetDataSize(name);
  if (!size || *size == 0) return std::string();
  const std::optional<RegValue> v = ReadData(name);
  if (!v) RaiseGetDataFailed(name);
  const std::string& data = v->data;
  std::string text;
  text.reserve(data.size() * 2);
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\0' && i + 1 < data.size())
      text += "\r\n";
    else
      text += data[i];
  }
  if (v->type != RegType::MultiSz)
    throw ERegistryException("Invalid data type for " + Quoted(name));
  return text.substr(0, text.find('\0'));
}

// ---- Free functions -------------------------------------------------------------------------

bool ReadRegistryText(platform::RegHive root, std::string_view keyPath, std::string_view valueName,
                      std::uint8_t bits, std::string& value) {
  TMyRegistry reg;
  reg.SetBits(bits);
  reg.SetRootKey(root);
  if (!reg.OpenKeyReadOnly(keyPath)) return false;
  const std::optional<RegType> type = reg.GetDataType(valueName);
  if (!type) return false;
  switch (*type) {
    case RegType::Sz:
    case RegType::ExpandSz:
      value = reg.ReadTextValue(valueName);
      return true;
    case RegType::MultiSz:
      value = reg.ReadMultiTextValue(valueName);
      return true;
    default:
      return false;
  }
}

bool RegistryKeyExists(platform::RegHive root, std::string_view keyPath, std::uint8_t view) {
  try {
    TMyRegistry reg;
    if (view == 0)
      reg.SetBits(32);
    else if (view == 1)
      reg.SetBits(64);
    reg.SetRootKey(root);
    return reg.KeyExists(keyPath);
  } catch (const std::exception&) {
    return false;
  }
}

bool RegisterEventLogSource(std::string_view logName, std::string_view sourceName,
                            std::string_view messageFile, std::uint32_t categoryCount,
                            std::int32_t typesSupported) {
  std::string path = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\";
  path.append(logName).append("\\").append(sourceName).append("\\");
  std::optional<RegistryKey> key =
      RegistryKey::Create(platform::RegHive::LocalMachine, path, platform::KEY_ALL_ACCESS);
  if (!key) return false;
  key->SetString("EventMessageFile", messageFile, RegType::ExpandSz);
  key->SetDword("TypesSupported", static_cast<std::uint32_t>(typesSupported));
  if (categoryCount > 0) {
    key->SetString("CategoryMessageFile", messageFile, RegType::ExpandSz);
    key->SetDword("CategoryCount", categoryCount);
  }
  return true;
}

}  // namespace ql
