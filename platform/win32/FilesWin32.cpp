#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <system_error>
#include <utility>

#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/win32/ErrorText.h"
#include "platform/win32/LocalTimeWin32.h"

namespace ql::platform {

char PathSeparator() {
  return '\\';
}

bool FileExists(const std::string& path) {
  const DWORD a = GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool DirectoryExists(const std::string& path) {
  const DWORD a = GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::optional<double> StampToLocal(std::int64_t stamp) {
  ULARGE_INTEGER u{};
  u.QuadPart = static_cast<ULONGLONG>(stamp);
  FILETIME utc{};
  utc.dwLowDateTime = u.LowPart;
  utc.dwHighDateTime = u.HighPart;
  FILETIME local{};
  SYSTEMTIME st{};
  if (!FileTimeToLocalFileTime(&utc, &local)) return std::nullopt;
  if (!FileTimeToSystemTime(&local, &st)) return std::nullopt;
  LocalTime t = LocalTimeFromSystemTime(st);
  t.millisecond = 0;
  // Keep the sub-second part (100 ns units) to the microsecond.
  return ToDateTime(t) + static_cast<double>((u.QuadPart % 10000000ULL) / 10ULL) / 86400000000.0;
}

namespace {
std::optional<std::int64_t> StampOf(const std::string& path, bool* isFile) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  *isFile = false;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  *isFile = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  ULARGE_INTEGER u{};
  u.LowPart = data.ftLastWriteTime.dwLowDateTime;
  u.HighPart = data.ftLastWriteTime.dwHighDateTime;
  return static_cast<std::int64_t>(u.QuadPart);
}
}  // namespace

FileStatus QueryFileStatus(const std::string& path) {
  FileStatus fs;
  // Opening for its attributes alone, with every sharing mode, reads the file's identity and
  // times without getting in the way of a writer that renames or deletes it.
  HANDLE h = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const auto stamp = StampOf(path, &fs.isFile);
    if (fs.isFile) fs.stamp = stamp;
    return fs;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(h, &info) != 0;
  // The change time, which the system sets on every change and SetFileTime cannot set back.
  FILE_BASIC_INFO basic{};
  const bool basicOk =
      ok && GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) != 0;
  CloseHandle(h);
  if (!ok || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return fs;
  fs.isFile = true;
  ULARGE_INTEGER u{};
  u.LowPart = info.ftLastWriteTime.dwLowDateTime;
  u.HighPart = info.ftLastWriteTime.dwHighDateTime;
  fs.stamp = static_cast<std::int64_t>(u.QuadPart);
  fs.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  fs.volume = info.dwVolumeSerialNumber;
  fs.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  ULARGE_INTEGER c{};
  c.LowPart = info.ftCreationTime.dwLowDateTime;
  c.HighPart = info.ftCreationTime.dwHighDateTime;
  fs.created = static_cast<std::int64_t>(c.QuadPart);
  if (basicOk && basic.ChangeTime.QuadPart != 0) fs.changed = basic.ChangeTime.QuadPart;
  return fs;
}

const std::int64_t kStampTicksPerSecond = 10000000;

std::int64_t NowStamp() {
  FILETIME ft{};
  GetSystemTimeAsFileTime(&ft);
  ULARGE_INTEGER u{};
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  return static_cast<std::int64_t>(u.QuadPart);
}

std::optional<std::uint64_t> FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return std::nullopt;
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

namespace {
std::nullopt_t Failed(Status* status) {
  if (status != nullptr) {
    const DWORD code = GetLastError();
    *status = Status::Failure(Win32ErrorKind(code),
                              std::system_category().message(static_cast<int>(code)),
                              static_cast<long>(code));
  }
  return std::nullopt;
}
}  // namespace

std::optional<std::string> ReadWholeFile(const std::string& path, Status* status) {
  // Readers share delete access too, so that a reader never stops a writer from rotating the file.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Failed(status);
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      const DWORD code = GetLastError();
      CloseHandle(h);
      SetLastError(code);
      return Failed(status);
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  CloseHandle(h);
  if (status != nullptr) *status = Status::OK();
  return out;
}

namespace {
Status WriteWith(const std::string& path, std::string_view bytes, DWORD disposition, bool append) {
  HANDLE h = CreateFileA(path.c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastWin32Error();
  size_t done = 0;
  Status result = Status::OK();
  while (done < bytes.size()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
    if (!WriteFile(h, bytes.data() + done, chunk, &n, nullptr)) {
      result = LastWin32Error();
      break;
    }
    done += n;
  }
  if (!CloseHandle(h) && result.ok()) result = LastWin32Error();
  return result;
}

Status ResultOf(BOOL done) {
  return done ? Status::OK() : LastWin32Error();
}
}  // namespace

Status WriteWholeFile(const std::string& path, std::string_view bytes) {
  return WriteWith(path, bytes, CREATE_ALWAYS, false);
}

Status AppendToFile(const std::string& path, std::string_view bytes) {
  return WriteWith(path, bytes, OPEN_ALWAYS, true);
}

Status RenameFile(const std::string& from, const std::string& to) {
  return ResultOf(MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING));
}

Status RemoveFile(const std::string& path) {
  return ResultOf(DeleteFileA(path.c_str()));
}

Status CreateDirectories(const std::string& path) {
  if (path.empty()) return Win32Error(ERROR_PATH_NOT_FOUND);
  if (DirectoryExists(path)) return Status::OK();
  const std::string parent = ParentDirectory(path);
  if (!parent.empty() && parent != path && parent.back() != ':') (void)CreateDirectories(parent);
  if (CreateDirectoryA(path.c_str(), nullptr) != 0 || DirectoryExists(path)) return Status::OK();
  return LastWin32Error();
}

std::string ProgramPath() {
  char buf[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
  if (n == 0 || n >= sizeof buf) return std::string();
  return std::string(buf, n);
}

namespace {

// The file an existing path finally names (through symlinks and junctions), and whether it is a
// file on disk at all (NUL, CON and pipes are not). Nothing when the path names nothing yet.
struct OpenedTarget {
  std::string finalPath;
  bool onDisk = true;
  bool folder = false;
};
std::optional<OpenedTarget> LookAtTarget(const std::string& path) {
  const HANDLE h =
      CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  OpenedTarget t;
  t.onDisk = GetFileType(h) == FILE_TYPE_DISK;
  if (t.onDisk) {
    BY_HANDLE_FILE_INFORMATION info{};
    t.folder = GetFileInformationByHandle(h, &info) &&
               (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    char buf[MAX_PATH * 4];
    const DWORD n = GetFinalPathNameByHandleA(h, buf, sizeof buf, FILE_NAME_NORMALIZED);
    if (n > 0 && n < sizeof buf) {
      std::string name(buf, n);
      if (name.rfind("\\\\?\\UNC\\", 0) == 0)
        name = "\\\\" + name.substr(8);
      else if (name.rfind("\\\\?\\", 0) == 0)
        name = name.substr(4);
      t.finalPath = std::move(name);
    }
  }
  CloseHandle(h);
  return t;
}

}  // namespace

// The temporary file ("NAME.PID-N.tmp" beside the target) is written, flushed with
// FlushFileBuffers and put in the target's place with ReplaceFile, which keeps the replaced
// file's security and attributes (MoveFileEx with MOVEFILE_WRITE_THROUGH for a new file). A
// symlink's final file is replaced beside itself; a target that is not a file on disk (NUL,
// CON, a pipe) is written directly.
AtomicFileWriter::AtomicFileWriter(std::string path) : path_(std::move(path)) {
  if (const std::optional<OpenedTarget> target = LookAtTarget(path_)) {
    if (target->folder) {
      failure_ = ErrorText(ERROR_DIRECTORY);
      return;
    }
    if (!target->onDisk) {
      HANDLE h = CreateFileA(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h == INVALID_HANDLE_VALUE) {
        failure_ = ErrorText(GetLastError());
        return;
      }
      direct_ = true;
      handle_ = reinterpret_cast<std::intptr_t>(h);
      ok_ = true;
      return;
    }
    if (!target->finalPath.empty()) path_ = target->finalPath;
  }
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100 && !ok_; ++attempt) {
    std::string temp = path_ + "." + std::to_string(GetCurrentProcessId()) + "-" +
                       std::to_string(counter.fetch_add(1)) + ".tmp";
    HANDLE h = CreateFileA(temp.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_EXISTS) continue;
      failure_ = ErrorText(error);
      return;
    }
    tempPath_ = std::move(temp);
    handle_ = reinterpret_cast<std::intptr_t>(h);
    ok_ = true;
  }
}

AtomicFileWriter::~AtomicFileWriter() {
  Discard();
}

void AtomicFileWriter::Discard() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
  if (!tempPath_.empty()) DeleteFileA(tempPath_.c_str());
  tempPath_.clear();
  ok_ = false;
}

bool AtomicFileWriter::Write(std::string_view bytes) {
  if (!ok_) return false;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
    if (!WriteFile(h, bytes.data() + done, chunk, &n, nullptr) || n == 0) {
      failure_ = ErrorText(GetLastError());
      Discard();
      return false;
    }
    done += n;
  }
  return true;
}

Status AtomicFileWriter::Commit() {
  if (!ok_) return Status::Error(failure_.empty() ? "the file could not be written" : failure_);
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  handle_ = -1;
  if (direct_) {
    ok_ = false;
    return ResultOf(CloseHandle(h));
  }
  const bool flushed = FlushFileBuffers(h) != 0;
  const auto put = [&] {
    if (FileExists(path_) && ReplaceFileA(path_.c_str(), tempPath_.c_str(), nullptr,
                                          REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr))
      return true;
    return MoveFileExA(tempPath_.c_str(), path_.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  };
  if (!CloseHandle(h) || !flushed || !put()) {
    const Status failed = LastWin32Error();
    Discard();
    return failed;
  }
  tempPath_.clear();
  ok_ = false;
  return Status::OK();
}

}  // namespace ql::platform
