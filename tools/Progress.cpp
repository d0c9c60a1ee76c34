/*
 * Times and draws a status display that overwrites itself. Each new count goes through Tick, which
 * decides by the clock whether Draw may run; Draw formats with Line and remembers when and how
 * wide it drew. A ProgressInput feeds such a display by standing in for a stream's buffer and
 * counting the blocks it fetches from the real one.
 */
#include "tools/Progress.h"

#include <cstdio>
#include <istream>
#include <ostream>

#include "platform/Clock.h"
#include "platform/Console.h"

namespace ql {
namespace {

std::string Amount(std::string_view unit, double value) {
  char buf[64];
  if (unit == "bytes")
    std::snprintf(buf, sizeof buf, "%.1f MB", value / 1e6);
  else
    std::snprintf(buf, sizeof buf, "%.0f", value);
  return buf;
}

}  // namespace

Progress::Progress(std::ostream& out, std::string_view what, std::string_view unit,
                   std::optional<std::uint64_t> total)
    : Progress(out, what, unit, total, platform::StderrIsTerminal()) {}

Progress::Progress(std::ostream& out, std::string_view what, std::string_view unit,
                   std::optional<std::uint64_t> total, bool enabled, ProgressSettings settings)
    : out_(out),
      what_(what),
      unit_(unit),
      total_(total),
      enabled_(enabled),
      settings_(settings),
      start_(platform::MonotonicMillis()) {}

Progress::~Progress() {
  // A run that never drew gets no newline either. Otherwise the last draw bypasses Tick, so the
  // final count shows even within the redraw interval.
  if (!drawn_) return;
  Draw(platform::MonotonicMillis());
  out_ << '\n';
  out_.flush();
}

std::string Progress::Line(std::string_view what, std::string_view unit, std::uint64_t done,
                           std::optional<std::uint64_t> total, std::int64_t elapsedMillis) {
  std::string line(what);
  line += ": " + Amount(unit, static_cast<double>(done));
  if (total) {
    line += " of " + Amount(unit, static_cast<double>(*total));
    if (*total > 0) {
      char pct[16];
      std::snprintf(pct, sizeof pct, " (%.0f%%)",
                    100.0 * static_cast<double>(done) / static_cast<double>(*total));
      line += pct;
    }
  }
  if (unit != "bytes") line += " " + std::string(unit);
  // Zero elapsed time counts as 1 ms, which keeps the rate finite. With 5000000 of 20000000 bytes
  // after 2000 ms, the name is followed by ": 5.0 MB of 20.0 MB (25%), 2.5 MB/s".
  const double seconds = static_cast<double>(elapsedMillis > 0 ? elapsedMillis : 1) / 1000.0;
  line += ", " + Amount(unit, static_cast<double>(done) / seconds) + (unit == "bytes" ? "" : " ") +
          (unit == "bytes" ? "/s" : std::string(unit) + "/s");
  return line;
}

void Progress::Tick() {
  const std::int64_t now = platform::MonotonicMillis();
  if (now - start_ < settings_.delayMillis) return;
  // lastDraw_ means nothing until drawn_ is set, so the first draw waits for the delay alone.
  if (drawn_ && now - lastDraw_ < settings_.redrawMillis) return;
  Draw(now);
}

void Progress::Draw(std::int64_t now) {
  std::string line = Line(what_, unit_, done_, total_, now - start_);
  const std::size_t width = line.size();
  if (width < width_) line.append(width_ - width, ' ');  // wipe what a longer line left
  width_ = width;
  out_ << '\r' << line;
  out_.flush();
  lastDraw_ = now;
  drawn_ = true;
}

ProgressInput::ProgressInput(std::istream& in, std::ostream& progressOut, std::string_view what)
    : in_(in), source_(in.rdbuf()), progress_(progressOut, what, "bytes") {
  in_.rdbuf(this);
}

ProgressInput::~ProgressInput() {
  // The stream must outlive this object; it gets its own buffer back before this one is gone.
  in_.rdbuf(source_);
}

ProgressInput::int_type ProgressInput::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  const std::streamsize n = source_->sgetn(buffer_, sizeof buffer_);
  if (n <= 0) return traits_type::eof();
  setg(buffer_, buffer_, buffer_ + n);
  progress_.Add(static_cast<std::uint64_t>(n));
  return traits_type::to_int_type(*gptr());
}

}  // namespace ql
