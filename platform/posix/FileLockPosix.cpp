#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/FileLock.h"
#include "platform/posix/PosixError.h"

namespace ql::platform {

FileLock::~FileLock() {
  ::close(static_cast<int>(handle_));  // lets the lock go
}

std::unique_ptr<FileLock> FileLock::TryAcquire(const std::string& path, Status* status) {
  *status = Status::OK();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *status = PosixError(errno);
    return nullptr;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    *status = e == EWOULDBLOCK ? Status::Busy("another holder has the lock", e) : PosixError(e);
    return nullptr;
  }
  return std::unique_ptr<FileLock>(new FileLock(fd));
}

}  // namespace ql::platform
