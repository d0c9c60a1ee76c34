#include "httpd/HttpFormats.h"

#include <cstdio>

#include "platform/DateTimeText.h"
#include "support/AsciiText.h"

namespace ql {

std::string FormatHTTPDate(const platform::LocalTime& t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int offset = t.utcOffsetMinutes;
  const int absOffset = offset < 0 ? -offset : offset;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %d %s %04d %02d:%02d:%02d %c%02d%02d",
                kDays[((t.dayOfWeek % 7) + 7) % 7], t.day,
                kMonths[t.month >= 1 && t.month <= 12 ? t.month - 1 : 0], t.year, t.hour, t.minute,
                t.second, offset < 0 ? '-' : '+', absOffset / 60, absOffset % 60);
  return buf;
}

std::string EscapeControls(std::string_view text) {
  return EscapeBytes(
      text,
      [](unsigned char b) {
        // The escape's own lead-in is escaped too, so that "\x0D" in a query never reads as a CR.
        return ByteEscape{IsAsciiControl(b) || b == '\\' ? ByteEscape::kHex : ByteEscape::kKeep};
      },
      HexCase::kUpper);
}

std::string FormatDaemonLogLine(const platform::LocalTime& t, std::string_view text) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "[%04d-%02d-%02d %02d:%02d:%02d] ", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  std::string line(buf);
  line += EscapeControls(text);
  return line;
}

std::string FormatEventLine(char kind, const platform::LocalTime& t, std::string_view source,
                            std::string_view uri, std::string_view message) {
  std::string line(1, kind);
  line += ' ';
  line += platform::ShortDateText(t);
  if (t.hour != 0 || t.minute != 0 || t.second != 0 || t.millisecond != 0) {
    line += ' ';
    line += platform::LongTimeText(t);
  }
  line += ' ';
  line += source;
  line += ' ';
  line += uri;
  line += ' ';
  line += message;
  line += "\r\n";
  return line;
}

}  // namespace ql
