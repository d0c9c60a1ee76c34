// The system's debug output: a channel for diagnostics that nobody is expected to read in
// normal operation (missing list files, folder look-ups).
//
// Windows: OutputDebugStringA, visible in a debugger or a debug-output viewer.
// POSIX: silent unless enabled, by SetDebugOutputEnabled(true) or by the environment variable
// QL_DEBUG=1; then each text goes to standard error as one line.
#pragma once

#include <functional>
#include <string_view>

namespace ql::platform {

void DebugOutput(std::string_view text);

void SetDebugOutputEnabled(bool enabled);

// Every text sent to DebugOutput is also handed to this observer while one is set (tests use it
// to see what was reported). Pass an empty function to remove it. Thread-safe.
void SetDebugOutputObserver(std::function<void(std::string_view)> observer);

}  // namespace ql::platform
