#include <unistd.h>

#include "platform/Console.h"

namespace ql::platform {

// POSIX streams carry bytes unchanged already.
void SetBinaryStdio() {}

bool StderrIsTerminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

}  // namespace ql::platform
