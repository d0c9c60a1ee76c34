/*
 * Pins the exact text of HTTP dates, daemon log lines and event lines, using fixed local times so
 * that the results don't depend on the clock.
 */
#include "httpd/HttpFormats.h"

#include <gtest/gtest.h>

#include "platform/Clock.h"

namespace ql {
namespace {

TEST(HttpFormats, Date) {
  struct Case {
    // Fields run year, month, day, weekday (0 is Sunday), hour, minute, second, millisecond, then
    // UTC offset in minutes: -330 is 5 h 30 min behind, printed -0530.
    platform::LocalTime t;
    const char* expected;
  } cases[] = {
      {{2009, 8, 3, 1, 14, 5, 9, 0, 120}, "Mon, 3 Aug 2009 14:05:09 +0200"},
      {{2009, 12, 31, 4, 0, 0, 0, 0, 0}, "Thu, 31 Dec 2009 00:00:00 +0000"},
      {{2021, 1, 9, 6, 23, 59, 58, 999, -330}, "Sat, 9 Jan 2021 23:59:58 -0530"},
      {{2024, 6, 30, 0, 7, 8, 9, 0, 765}, "Sun, 30 Jun 2024 07:08:09 +1245"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatHTTPDate(c.t), c.expected);
}

TEST(HttpFormats, DaemonAndEventLines) {
  const platform::LocalTime t{2009, 8, 24, 1, 14, 5, 9, 0, 0};
  EXPECT_EQ(FormatDaemonLogLine(t, "text"), "[2009-08-24 14:05:09] text");
#ifndef _WIN32
  // The empty fourth argument still keeps its separator, hence the two spaces after the address.
  EXPECT_EQ(FormatEventLine('9', t, "0.0.0.0", "", "Listening on port 21322..."),
            "9 2009-08-24 14:05:09 0.0.0.0  Listening on port 21322...\r\n");
  // The time is left out at exactly midnight only.
  const platform::LocalTime midnight{2009, 8, 24, 1, 0, 0, 0, 0, 0};
  EXPECT_EQ(FormatEventLine('e', midnight, "src", "/u", "m"), "e 2009-08-24 src /u m\r\n");
  // One millisecond past midnight is enough to bring the time back, though it prints as 00:00:00.
  const platform::LocalTime justAfter{2009, 8, 24, 1, 0, 0, 0, 1, 0};
  EXPECT_EQ(FormatEventLine('e', justAfter, "src", "/u", "m"),
            "e 2009-08-24 00:00:00 src /u m\r\n");
#endif
}

}  // namespace
}  // namespace ql
