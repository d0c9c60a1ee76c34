#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/PrivateFile.h"
#include "platform/posix/PosixError.h"

namespace ql::platform {
namespace {

Status WriteNew(const std::string& path, std::string_view bytes, mode_t mode, bool setMode) {
  // O_EXCL with O_CREAT fails on any existing name, a symlink included: nothing is overwritten
  // and nothing is written through a link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return PosixError(errno);
  Status status;
  // A private file's mode is given again in case a default ACL widened it.
  if (setMode && ::fchmod(fd, mode) != 0) status = PosixError(errno);
  std::size_t done = 0;
  while (status.ok() && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      status = PosixError(errno);
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  if (status.ok() && ::fsync(fd) != 0) status = PosixError(errno);
  if (::close(fd) != 0 && status.ok()) status = PosixError(errno);
  if (!status.ok()) ::unlink(path.c_str());
  return status;
}

std::nullopt_t Refused(Status* status, Status why) {
  if (status != nullptr) *status = std::move(why);
  return std::nullopt;
}

// Opens without waiting for a FIFO's writer; fstat then tells what was opened.
std::optional<std::string> ReadBounded(const std::string& path, std::uint64_t maxBytes,
                                       Status* status, bool privateOnly) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Refused(status, PosixError(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Refused(status, PosixError(errno));
  if (!S_ISREG(st.st_mode))
    return Refused(status, Status::InvalidInput(std::string(kNotRegularFile)));
  if (privateOnly && (st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Refused(status, Status::Refused(std::string("its group or others may read or change it "
                                                       "(mode ") +
                                           mode + "); make it private with chmod 600"));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > maxBytes) return Refused(status, Status::InvalidInput(LargerThanLimitText(maxBytes)));
  std::string out;
  out.reserve(static_cast<std::size_t>(size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Refused(status, PosixError(errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > maxBytes)
      return Refused(status, Status::InvalidInput(LargerThanLimitText(maxBytes)));
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (status != nullptr) *status = Status::OK();
  return out;
}

}  // namespace

Status WriteNewPrivateFile(const std::string& path, std::string_view bytes) {
  return WriteNew(path, bytes, 0600, true);
}

Status WriteNewFile(const std::string& path, std::string_view bytes) {
  return WriteNew(path, bytes, 0666, false);
}

std::optional<std::string> ReadRegularFile(const std::string& path, std::uint64_t maxBytes,
                                           Status* status) {
  return ReadBounded(path, maxBytes, status, false);
}

std::optional<std::string> ReadPrivateFile(const std::string& path, std::uint64_t maxBytes,
                                           Status* status) {
  return ReadBounded(path, maxBytes, status, true);
}

}  // namespace ql::platform
