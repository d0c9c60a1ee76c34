#include <windows.h>

#include <utility>

#include "platform/PrivateFile.h"
#include "platform/win32/ErrorText.h"

namespace ql::platform {
namespace {

std::nullopt_t Refused(Status* status, Status why) {
  if (status != nullptr) *status = std::move(why);
  return std::nullopt;
}

}  // namespace

Status WriteNewPrivateFile(const std::string& path, std::string_view bytes) {
  // CREATE_NEW fails on any existing name, a symbolic link included.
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

Status WriteNewFile(const std::string& path, std::string_view bytes) {
  return WriteNewPrivateFile(path, bytes);
}

std::optional<std::string> ReadRegularFile(const std::string& path, std::uint64_t maxBytes,
                                           Status* status) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Refused(status, LastWin32Error());
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }
  } closer{h};
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return Refused(status, Status::InvalidInput(std::string(kNotRegularFile)));
  const std::uint64_t size =
      (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > maxBytes) return Refused(status, Status::InvalidInput(LargerThanLimitText(maxBytes)));
  std::string out;
  out.reserve(static_cast<std::size_t>(size));
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) return Refused(status, LastWin32Error());
    if (n == 0) break;
    if (out.size() + n > maxBytes)
      return Refused(status, Status::InvalidInput(LargerThanLimitText(maxBytes)));
    out.append(buf, n);
  }
  if (status != nullptr) *status = Status::OK();
  return out;
}

// The folder's inherited access decides who may read a file on Windows.
std::optional<std::string> ReadPrivateFile(const std::string& path, std::uint64_t maxBytes,
                                           Status* status) {
  return ReadRegularFile(path, maxBytes, status);
}

}  // namespace ql::platform
