#include <windows.h>

#include "platform/Clock.h"
#include "platform/win32/LocalTimeWin32.h"

namespace ql::platform {

LocalTime NowLocal() {
  SYSTEMTIME st{};
  GetLocalTime(&st);
  LocalTime t = LocalTimeFromSystemTime(st);
  // The offset is the negated bias: the zone bias plus the daylight bias while daylight time is
  // in force, plus the standard bias while standard time is, the plain bias otherwise.
  TIME_ZONE_INFORMATION tz{};
  const DWORD mode = GetTimeZoneInformation(&tz);
  long bias = tz.Bias;
  if (mode == TIME_ZONE_ID_DAYLIGHT)
    bias += tz.DaylightBias;
  else if (mode == TIME_ZONE_ID_STANDARD)
    bias += tz.StandardBias;
  t.utcOffsetMinutes = static_cast<int>(-bias);
  return t;
}

}  // namespace ql::platform
