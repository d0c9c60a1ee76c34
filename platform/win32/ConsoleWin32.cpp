#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/Console.h"

namespace ql::platform {

void SetBinaryStdio() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

}  // namespace ql::platform
