// Default locations of the service's own files.
#pragma once

#include <string>

namespace ql::platform {

// The event log file of the HTTP listener.
// Windows: "C:\QLUpdate.log".
// POSIX: "/var/log/qlfirewall/QLUpdate.log" when running as root, otherwise
// "$XDG_STATE_HOME/qlfirewall/QLUpdate.log" with XDG_STATE_HOME defaulting to
// "$HOME/.local/state". The folder is not created here.
std::string DefaultUpdateLogPath();

}  // namespace ql::platform
