#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/PrivateFile.h"
#include "platform/posix/PosixError.h"

namespace ql::platform {

Status WriteNewPrivateFile(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return PosixError(errno);
  // The mode is given again in case a default ACL widened it.
  Status status;
  if (::fchmod(fd, 0600) != 0) status = PosixError(errno);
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

}  // namespace ql::platform
