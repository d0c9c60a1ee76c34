#include "platform/Registry.h"

#include "platform/Mutex.h"

namespace ql::platform {

namespace {
Mutex g_storePathMutex;
std::string g_storePath QL_GUARDED_BY(g_storePathMutex);  // empty: the default
}  // namespace

void SetRegistryStorePath(std::string path) {
  MutexLock lock(g_storePathMutex);
  g_storePath = std::move(path);
}

std::string RegistryStorePath() {
  {
    MutexLock lock(g_storePathMutex);
    if (!g_storePath.empty()) return g_storePath;
  }
  return DefaultRegistryStorePath();
}

std::uint32_t DwordFromData(std::string_view data) {
  std::uint32_t v = 0;
  for (size_t i = 0; i < 4 && i < data.size(); ++i)
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << (8 * i);
  return v;
}

std::string DwordToData(std::uint32_t value) {
  std::string d(4, '\0');
  for (size_t i = 0; i < 4; ++i) d[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return d;
}

// Both sides store through Set.
void RegistryKey::SetDword(std::string_view name, std::uint32_t value) {
  Set(name, RegType::Dword, DwordToData(value));
}

void RegistryKey::SetString(std::string_view name, std::string_view text, RegType type) {
  std::string data(text);
  data.push_back('\0');
  Set(name, type, data);
}

std::string_view TrimKeyPath(std::string_view path) {
  if (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  if (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  return path;
}

}  // namespace ql::platform
