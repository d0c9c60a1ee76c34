#include "platform/Console.h"

namespace ql::platform {

// POSIX streams carry bytes unchanged already.
void SetBinaryStdio() {}

}  // namespace ql::platform
