// Local time and the offset of local time from UTC.
#pragma once

#include <cstdint>

namespace ql::platform {

struct LocalTime {
  int year = 0;
  int month = 0;      // 1..12
  int day = 0;        // 1..31
  int dayOfWeek = 0;  // 0 = Sunday
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  // Local time minus UTC, in minutes (+120 for a zone two hours ahead), with daylight saving
  // time taken into account when it is in force.
  int utcOffsetMinutes = 0;
};

LocalTime NowLocal();

// A local date-time as days since 1899-12-30 00:00, the time of day as the fraction.
double ToDateTime(const LocalTime& t);
double NowLocalDateTime();

// Monotonic milliseconds, for time-outs.
std::int64_t MonotonicMillis();

}  // namespace ql::platform
