#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/posix/LocalTimePosix.h"
#include "platform/posix/PosixError.h"

namespace ql::platform {

char PathSeparator() {
  return '/';
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<double> StampToLocal(std::int64_t stamp) {
  const time_t seconds = static_cast<time_t>(stamp / 1000000000);
  const long nanos = static_cast<long>(stamp % 1000000000);
  struct tm tmv {};
  if (localtime_r(&seconds, &tmv) == nullptr) return std::nullopt;
  const LocalTime t = LocalTimeFromTm(tmv);
  // Sub-second part kept to the microsecond (truncated) so that two writes within one second
  // still count as a change.
  const long micros = nanos / 1000;
  return ToDateTime(t) + static_cast<double>(micros) / 86400000000.0;
}

namespace {
std::int64_t StampOf(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}
}  // namespace

std::optional<double> FileModifiedLocal(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return StampToLocal(StampOf(st));
}

FileStatus QueryFileStatus(const std::string& path) {
  FileStatus fs;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fs;
  fs.isFile = true;
  fs.stamp = StampOf(st);
  fs.size = static_cast<std::uint64_t>(st.st_size);
  fs.volume = static_cast<std::uint64_t>(st.st_dev);
  fs.index = static_cast<std::uint64_t>(st.st_ino);
  return fs;
}

const std::int64_t kStampTicksPerSecond = 1000000000;

std::int64_t NowStamp() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::optional<std::uint64_t> FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

namespace {
std::nullopt_t Failed(Status* status) {
  if (status != nullptr) *status = PosixError(errno);
  return std::nullopt;
}
}  // namespace

std::optional<std::string> ReadWholeFile(const std::string& path, Status* status) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failed(status);
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      errno = code;
      return Failed(status);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (status != nullptr) *status = Status::Ok();
  return out;
}

namespace {
bool WriteAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool WriteWithFlags(const std::string& path, std::string_view bytes, int flags) {
  const int fd = ::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = WriteAll(fd, bytes);
  return (::close(fd) == 0) && ok;
}
}  // namespace

bool WriteWholeFile(const std::string& path, std::string_view bytes) {
  return WriteWithFlags(path, bytes, O_TRUNC);
}

bool AppendToFile(const std::string& path, std::string_view bytes) {
  return WriteWithFlags(path, bytes, O_APPEND);
}

bool RenameFile(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool RemoveFile(const std::string& path) {
  return ::unlink(path.c_str()) == 0;
}

bool CreateDirectories(const std::string& path) {
  if (path.empty() || DirectoryExists(path)) return !path.empty();
  const std::string parent = ParentDirectory(path);
  if (!parent.empty() && parent != path) CreateDirectories(parent);
  return ::mkdir(path.c_str(), 0755) == 0 || DirectoryExists(path);
}

std::string ProgramPath() {
  std::vector<char> buf(PATH_MAX + 1);
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return std::string();
  return std::string(buf.data(), static_cast<size_t>(n));
}

// The temporary file is made by mkstemp beside the target ("NAME.XXXXXX"), written, fsync'ed
// and renamed; then the folder is fsync'ed so that the rename itself survives a crash.
AtomicFileWriter::AtomicFileWriter(std::string path) : path_(std::move(path)) {
  std::string pattern = path_ + ".XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return;
  // mkstemp makes the file private (0600); a list file is as readable as any written file.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  tempPath_ = std::move(pattern);
  handle_ = fd;
  ok_ = true;
}

AtomicFileWriter::~AtomicFileWriter() {
  Discard();
}

void AtomicFileWriter::Discard() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
  if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
  tempPath_.clear();
  ok_ = false;
}

bool AtomicFileWriter::Write(std::string_view bytes) {
  if (!ok_) return false;
  if (!WriteAll(static_cast<int>(handle_), bytes)) Discard();
  return ok_;
}

bool AtomicFileWriter::Commit() {
  if (!ok_) return false;
  const int fd = static_cast<int>(handle_);
  handle_ = -1;
  const bool synced = ::fsync(fd) == 0;
  if (::close(fd) != 0 || !synced || ::rename(tempPath_.c_str(), path_.c_str()) != 0) {
    Discard();
    return false;
  }
  tempPath_.clear();
  ok_ = false;
  std::string dir = ParentDirectory(path_);
  if (dir.empty()) dir = ".";
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);  // best effort: the file itself is complete either way
    ::close(dirFd);
  }
  return true;
}

}  // namespace ql::platform
