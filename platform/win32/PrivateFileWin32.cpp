#include <windows.h>

#include "platform/PrivateFile.h"

namespace ql::platform {

Status WriteNewPrivateFile(const std::string& path, std::string_view bytes) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    return Status::Error("cannot create the file (error " + std::to_string(code) + ")",
                         static_cast<long>(code));
  }
  DWORD written = 0;
  const bool ok = bytes.size() <= MAXDWORD &&
                  WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                  written == bytes.size() && FlushFileBuffers(h);
  const DWORD code = ok ? 0 : GetLastError();
  CloseHandle(h);
  if (!ok) {
    DeleteFileA(path.c_str());
    return Status::Error("cannot write the file (error " + std::to_string(code) + ")",
                         static_cast<long>(code));
  }
  return Status::OK();
}

}  // namespace ql::platform
