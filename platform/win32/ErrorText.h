// The system's text for a Windows error code, and a failed Status from one, for the win32 side's
// own sources.
#pragma once

#include <windows.h>

#include <string>

#include "platform/Status.h"

namespace ql::platform {

// Without trailing line breaks, blanks or full stops; a made-up text when the system has none.
inline std::string ErrorText(DWORD code) {
  char* buffer = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
  std::string text;
  if (n != 0 && buffer != nullptr) text.assign(buffer, n);
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (static_cast<unsigned char>(text.back()) <= ' ' || text.back() == '.'))
    text.pop_back();
  if (text.empty()) text = "System error " + std::to_string(code);
  return text;
}

// The kind of failure a Windows error code tells.
inline StatusKind Win32ErrorKind(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return StatusKind::kNotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD:
      return StatusKind::kRefused;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
      return StatusKind::kBusy;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_DIRECTORY:
      return StatusKind::kInvalidInput;
    default:
      return StatusKind::kIo;
  }
}

// A failed Status with the system's text and code.
inline Status Win32Error(DWORD code) {
  return Status::Failure(Win32ErrorKind(code), ErrorText(code), static_cast<long>(code));
}
inline Status LastWin32Error() {
  return Win32Error(GetLastError());
}

}  // namespace ql::platform
