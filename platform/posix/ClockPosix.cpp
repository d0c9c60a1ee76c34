#include <sys/time.h>
#include <time.h>

#include "platform/Clock.h"
#include "platform/posix/LocalTimePosix.h"

namespace ql::platform {

LocalTime NowLocal() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tmv {};
  localtime_r(&ts.tv_sec, &tmv);
  LocalTime t = LocalTimeFromTm(tmv);
  t.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
  return t;
}

}  // namespace ql::platform
