#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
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
std::int64_t StampOf(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}
}  // namespace

FileStatus QueryFileStatus(const std::string& path) {
  FileStatus fs;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fs;
  fs.isFile = true;
  fs.stamp = StampOf(st.st_mtim);
  fs.changed = StampOf(st.st_ctim);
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
  if (status != nullptr) *status = Status::OK();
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

Status WriteWithFlags(const std::string& path, std::string_view bytes, int flags) {
  const int fd = ::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return PosixError(errno);
  const bool written = WriteAll(fd, bytes);
  const int writeError = errno;
  if (::close(fd) != 0) return PosixError(errno);
  return written ? Status::OK() : PosixError(writeError);
}

Status ResultOf(bool done) {
  return done ? Status::OK() : PosixError(errno);
}
}  // namespace

Status WriteWholeFile(const std::string& path, std::string_view bytes) {
  return WriteWithFlags(path, bytes, O_TRUNC);
}

Status AppendToFile(const std::string& path, std::string_view bytes) {
  return WriteWithFlags(path, bytes, O_APPEND);
}

Status RenameFile(const std::string& from, const std::string& to) {
  return ResultOf(::rename(from.c_str(), to.c_str()) == 0);
}

Status RemoveFile(const std::string& path) {
  return ResultOf(::unlink(path.c_str()) == 0);
}

Status CreateDirectories(const std::string& path) {
  if (path.empty()) return PosixError(ENOENT);
  if (DirectoryExists(path)) return Status::OK();
  const std::string parent = ParentDirectory(path);
  if (!parent.empty() && parent != path) (void)CreateDirectories(parent);
  if (::mkdir(path.c_str(), 0755) == 0 || DirectoryExists(path)) return Status::OK();
  return PosixError(errno);
}

std::string ProgramPath() {
  std::vector<char> buf(PATH_MAX + 1);
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return std::string();
  return std::string(buf.data(), static_cast<size_t>(n));
}

namespace {

// The file a path finally names, through every symlink on the way (relative link texts are
// taken from the link's folder), whether or not that file exists. Nothing on a loop. Following
// stops at /proc, whose links (/dev/stdout leads to /proc/self/fd/1) stand for open files.
std::optional<std::string> FollowLinks(std::string path, bool& viaProc) {
  viaProc = false;
  for (int hops = 0; hops < 40; ++hops) {
    if (path.rfind("/proc/", 0) == 0) {
      viaProc = true;
      return path;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::vector<char> buf(PATH_MAX + 1);
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size() - 1);
    if (n <= 0) return std::nullopt;
    std::string link(buf.data(), static_cast<size_t>(n));
    if (link[0] != '/') {
      const std::string dir = ParentDirectory(path);
      link = (dir.empty() ? std::string(".") : dir) + "/" + link;
    }
    path = std::move(link);
  }
  return std::nullopt;
}

}  // namespace

// A regular file (or a name that holds nothing yet) is replaced: the bytes go to a temporary
// file beside it ("NAME.tmp-..."), made with O_EXCL and the usual creation mode, so that the
// process's umask applies without being changed; it takes the owner, group and mode of the file
// it replaces where the process may give them, is flushed and renamed, and the folder is
// flushed so that the rename itself survives a crash. A symlink is followed and the file it
// names is replaced beside itself, so the link stays. Anything else (a device, a FIFO, a
// terminal, standard output named through /proc) is opened and written directly: a rename over
// it would put a plain file where the device was.
AtomicFileWriter::AtomicFileWriter(std::string path) : path_(std::move(path)) {
  bool special = false;
  std::optional<std::string> target = FollowLinks(path_, special);
  if (!target) {
    failure_ = ErrnoText(ELOOP);
    return;
  }
  struct stat st {};
  const bool exists = ::stat(target->c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    failure_ = ErrnoText(EISDIR);
    return;
  }
  if (special || (exists && !S_ISREG(st.st_mode))) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
      failure_ = ErrnoText(errno);
      return;
    }
    direct_ = true;
    handle_ = fd;
    ok_ = true;
    return;
  }
  path_ = std::move(*target);
  static std::atomic<unsigned> serial{0};
  for (int attempt = 0; attempt < 100 && !ok_; ++attempt) {
    const auto mix = static_cast<unsigned long long>(NowStamp()) ^
                     (static_cast<unsigned long long>(::getpid()) << 32) ^ serial.fetch_add(1);
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".tmp-%012llx", mix & 0xffffffffffffull);
    std::string temp = path_ + suffix;
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      failure_ = ErrnoText(errno);
      return;
    }
    if (exists) {
      // Owner and group first: a change of owner clears the set-id bits that the mode restores.
      // Either may be refused to a process that does not own the file; the mode still follows.
      if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
        // Keep at least the group where the process belongs to it.
        [[maybe_unused]] const int ignored = ::fchown(fd, static_cast<uid_t>(-1), st.st_gid);
      }
      ::fchmod(fd, st.st_mode & 07777);
    }
    tempPath_ = std::move(temp);
    handle_ = fd;
    ok_ = true;
  }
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
  if (!WriteAll(static_cast<int>(handle_), bytes)) {
    failure_ = ErrnoText(errno);
    Discard();
  }
  return ok_;
}

Status AtomicFileWriter::Commit() {
  if (!ok_) return Status::Error(failure_.empty() ? "the file could not be written" : failure_);
  const int fd = static_cast<int>(handle_);
  handle_ = -1;
  if (direct_) {
    // A device or pipe takes the bytes as they come; there is nothing to flush or rename.
    ok_ = false;
    return ResultOf(::close(fd) == 0);
  }
  const bool synced = ::fsync(fd) == 0;
  if (::close(fd) != 0 || !synced || ::rename(tempPath_.c_str(), path_.c_str()) != 0) {
    const Status failed = PosixError(errno);
    Discard();
    return failed;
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
  return Status::OK();
}

}  // namespace ql::platform
