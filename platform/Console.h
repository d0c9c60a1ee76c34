// Standard input and output of command-line tools.
#pragma once

namespace ql::platform {

// Puts standard input and output into binary mode, so that bytes pass through unchanged: on
// Windows the C runtime otherwise turns LF into CR LF on output and takes 0x1A as end of input.
// Nothing to do on POSIX. Call before the first read or write.
void SetBinaryStdio();

}  // namespace ql::platform
