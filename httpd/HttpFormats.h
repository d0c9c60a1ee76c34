// The texts of the HTTP daemon: the response date, daemon log lines and event log lines.
#pragma once

#include <string>
#include <string_view>

#include "platform/Clock.h"

namespace ql {

// "Mon, 3 Aug 2009 14:05:09 +0200": English day and month names, the day without a leading
// zero, the zone as the local offset from UTC ("+" for zero).
std::string FormatHTTPDate(const platform::LocalTime& t);

// The text with every control character (below 0x20, and 0x7F) and every backslash written as
// "\xHH" (two upper-case hex digits), so that one logged text is always one line and reads back
// unambiguously.
std::string EscapeControls(std::string_view text);

// "[2009-08-24 14:05:09] text", one daemon log line; control characters in text are escaped.
std::string FormatDaemonLogLine(const platform::LocalTime& t, std::string_view text);

// One log file line: Kind, date in the system's short format, the long time (left out at
// exactly midnight), Source, URI and Message, separated by single spaces, ended by CR LF.
std::string FormatEventLine(char kind, const platform::LocalTime& t, std::string_view source,
                            std::string_view uri, std::string_view message);

}  // namespace ql
