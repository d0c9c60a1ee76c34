// A failed Status from an errno value, for the POSIX side's own sources.
#pragma once

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/Status.h"

namespace ql::platform {

// The system's text for the code (as strerror gives it), without a context.
inline std::string ErrnoText(int code) {
  return std::generic_category().message(code);
}

// The kind of failure an errno value tells.
inline StatusKind PosixErrorKind(int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
      return StatusKind::kNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return StatusKind::kRefused;
    case EBUSY:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ETXTBSY:
      return StatusKind::kBusy;
    case EINVAL:
    case ENAMETOOLONG:
    case ELOOP:
    case EISDIR:
      return StatusKind::kInvalidInput;
    default:
      return StatusKind::kIo;
  }
}

inline Status PosixError(int code) {
  return Status::Failure(PosixErrorKind(code), ErrnoText(code), code);
}

}  // namespace ql::platform
