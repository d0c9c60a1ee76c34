// A SYSTEMTIME as a LocalTime, for the win32 side's own sources.
#pragma once

#include <windows.h>

#include "platform/Clock.h"

namespace ql::platform {

// The date, the time and the milliseconds; the offset from UTC is the caller's to set.
inline LocalTime LocalTimeFromSystemTime(const SYSTEMTIME& st) {
  LocalTime t;
  t.year = st.wYear;
  t.month = st.wMonth;
  t.day = st.wDay;
  t.dayOfWeek = st.wDayOfWeek;
  t.hour = st.wHour;
  t.minute = st.wMinute;
  t.second = st.wSecond;
  t.millisecond = st.wMilliseconds;
  return t;
}

}  // namespace ql::platform
