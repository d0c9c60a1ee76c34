// The registration of the program's event-log source, done at every start.
#pragma once

#include <string_view>

namespace ql {

inline constexpr std::string_view kEventLogName = "Application";
inline constexpr std::string_view kEventLogSourceName = "KVO DuvaRuvadar";

// Start-up: registers the source "KVO DuvaRuvadar" of the event log "Application" with an empty
// message file, CategoryCount 2 and TypesSupported 7 (error, warning and information). Returns
// whether it was registered; the start-up does not look. Any failure (without administrative
// rights the key cannot be created) gives false and changes nothing else; nothing is thrown.
// No part of the program writes events under this source.
bool InitRegHives();

}  // namespace ql
