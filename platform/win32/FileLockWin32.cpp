#include <windows.h>

#include "platform/FileLock.h"
#include "platform/win32/ErrorText.h"

namespace ql::platform {

FileLock::~FileLock() {
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::unique_ptr<FileLock> FileLock::TryAcquire(const std::string& path, Status* status) {
  *status = Status::OK();
  // Opened without sharing: a second opener is refused until this handle is closed.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    *status = code == ERROR_SHARING_VIOLATION
                  ? Status::Busy("another holder has the lock", static_cast<long>(code))
                  : Win32Error(code);
    return nullptr;
  }
  return std::unique_ptr<FileLock>(new FileLock(reinterpret_cast<std::intptr_t>(h)));
}

}  // namespace ql::platform
