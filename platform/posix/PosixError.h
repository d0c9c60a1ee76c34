// A failed Status from an errno value, for the POSIX side's own sources.
#pragma once

#include <string>
#include <system_error>

#include "platform/Status.h"

namespace ql::platform {

// The system's text for the code (as strerror gives it), without a context.
inline std::string ErrnoText(int code) {
  return std::generic_category().message(code);
}

inline Status PosixError(int code) {
  return Status::Error(ErrnoText(code), code);
}

}  // namespace ql::platform
