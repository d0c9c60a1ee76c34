// Standard input and output of command-line tools.
#pragma once

namespace ql::platform {

// Puts standard input and output into binary mode, so that bytes pass through unchanged: on
// Windows the C runtime otherwise turns LF into CR LF on output and takes 0x1A as end of input.
// Nothing to do on POSIX. Call before the first read or write.
void SetBinaryStdio();

// True when standard error is an interactive terminal (a console on Windows), where a progress
// line that rewrites itself makes sense; false for a file or a pipe.
bool StderrIsTerminal();

}  // namespace ql::platform
