// The system's short date and long time formats, for log lines meant for people.
//
// Windows: the user's locale formats (GetDateFormatA with DATE_SHORTDATE, GetTimeFormatA).
// POSIX: "yyyy-mm-dd" and "hh:nn:ss" (24-hour), whatever the locale.
#pragma once

#include <string>

#include "platform/Clock.h"

namespace ql::platform {

std::string ShortDateText(const LocalTime& t);
std::string LongTimeText(const LocalTime& t);

}  // namespace ql::platform
