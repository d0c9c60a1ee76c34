#include <windows.h>

#include <cmath>

#include "platform/Clock.h"
#include "platform/Files.h"

namespace ql::platform {

char PathSeparator() { return '\\'; }

bool FileExists(const std::string& path) {
  const DWORD a = GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool DirectoryExists(const std::string& path) {
  const DWORD a = GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::optional<double> FileModifiedLocal(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  FILETIME local{};
  SYSTEMTIME st{};
  if (!FileTimeToLocalFileTime(&data.ftLastWriteTime, &local)) return std::nullopt;
  if (!FileTimeToSystemTime(&local, &st)) return std::nullopt;
  LocalTime t;
  t.year = st.wYear;
  t.month = st.wMonth;
  t.day = st.wDay;
  t.hour = st.wHour;
  t.minute = st.wMinute;
  t.second = st.wSecond;
  double dt = ToDateTime(t);
  // Keep the sub-second part (100 ns units) to the microsecond.
  ULARGE_INTEGER u{};
  u.LowPart = local.dwLowDateTime;
  u.HighPart = local.dwHighDateTime;
  dt += static_cast<double>((u.QuadPart % 10000000ULL) / 10ULL) / 86400000000.0;
  return dt;
}

FileStatus QueryFileStatus(const std::string& path) {
  FileStatus fs;
  fs.isFile = FileExists(path);
  if (fs.isFile) fs.modified = FileModifiedLocal(path);
  return fs;
}

std::optional<std::uint64_t> FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return std::nullopt;
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      CloseHandle(h);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  CloseHandle(h);
  return out;
}

namespace {
bool WriteWith(const std::string& path, std::string_view bytes, DWORD disposition, bool append) {
  HANDLE h = CreateFileA(path.c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE, FILE_SHARE_READ,
                         nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
    if (!WriteFile(h, bytes.data() + done, chunk, &n, nullptr)) {
      ok = false;
      break;
    }
    done += n;
  }
  return CloseHandle(h) && ok;
}
}  // namespace

bool WriteWholeFile(const std::string& path, std::string_view bytes) {
  return WriteWith(path, bytes, CREATE_ALWAYS, false);
}

bool AppendToFile(const std::string& path, std::string_view bytes) {
  return WriteWith(path, bytes, OPEN_ALWAYS, true);
}

bool RenameFile(const std::string& from, const std::string& to) {
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool RemoveFile(const std::string& path) { return DeleteFileA(path.c_str()) != 0; }

std::string ProgramPath() {
  char buf[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
  if (n == 0 || n >= sizeof buf) return std::string();
  return std::string(buf, n);
}

}  // namespace ql::platform
