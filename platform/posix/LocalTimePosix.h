// A broken-down local time of the C library as a LocalTime, for the POSIX side's own sources.
#pragma once

#include <time.h>

#include "platform/Clock.h"

namespace ql::platform {

// Without the sub-second part, which struct tm does not hold.
inline LocalTime LocalTimeFromTm(const struct tm& tmv) {
  LocalTime t;
  t.year = tmv.tm_year + 1900;
  t.month = tmv.tm_mon + 1;
  t.day = tmv.tm_mday;
  t.dayOfWeek = tmv.tm_wday;
  t.hour = tmv.tm_hour;
  t.minute = tmv.tm_min;
  t.second = tmv.tm_sec;
  t.utcOffsetMinutes = static_cast<int>(tmv.tm_gmtoff / 60);
  return t;
}

}  // namespace ql::platform
