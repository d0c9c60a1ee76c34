#include <windows.h>
// shlobj.h needs windows.h first.
#include <shlobj.h>

#include <string>

#include "platform/ShellFolders.h"

namespace ql::platform {

std::string ShellFolderPath(int folderId) {
  LPITEMIDLIST items = nullptr;
  if (SHGetSpecialFolderLocation(nullptr, folderId, &items) != S_OK || items == nullptr)
    return std::string();
  char path[MAX_PATH + 1] = {};
  const BOOL ok = SHGetPathFromIDListA(items, path);
  CoTaskMemFree(items);
  return ok ? std::string(path) : std::string();
}

namespace {
constexpr UINT kDirectoryBuffer = 511;
}

std::string WindowsDirectory() {
  char buffer[kDirectoryBuffer] = {};
  const UINT n = GetWindowsDirectoryA(buffer, kDirectoryBuffer);
  return n == 0 || n >= kDirectoryBuffer ? std::string() : std::string(buffer, n);
}

std::string SystemDirectory() {
  char buffer[kDirectoryBuffer] = {};
  const UINT n = GetSystemDirectoryA(buffer, kDirectoryBuffer);
  return n == 0 || n >= kDirectoryBuffer ? std::string() : std::string(buffer, n);
}

std::uint32_t LogicalDriveMask() {
  return GetLogicalDrives();
}

std::uint32_t DriveType(std::string_view root) {
  const std::string text(root);
  return GetDriveTypeA(text.c_str());
}

}  // namespace ql::platform
