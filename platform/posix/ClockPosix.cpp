#include <sys/time.h>
#include <time.h>

#include "platform/Clock.h"

namespace ql::platform {

LocalTime NowLocal() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tmv {};
  localtime_r(&ts.tv_sec, &tmv);
  LocalTime t;
  t.year = tmv.tm_year + 1900;
  t.month = tmv.tm_mon + 1;
  t.day = tmv.tm_mday;
  t.dayOfWeek = tmv.tm_wday;
  t.hour = tmv.tm_hour;
  t.minute = tmv.tm_min;
  t.second = tmv.tm_sec;
  t.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
  t.utcOffsetMinutes = static_cast<int>(tmv.tm_gmtoff / 60);
  return t;
}

}  // namespace ql::platform
