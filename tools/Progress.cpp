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

TProgress::TProgress(std::ostream& out, std::string_view what, std::string_view unit,
                     std::optional<std::uint64_t> total)
    : TProgress(out, what, unit, total, platform::StderrIsTerminal()) {}

TProgress::TProgress(std::ostream& out, std::string_view what, std::string_view unit,
                     std::optional<std::uint64_t> total, bool enabled, TProgressSettings settings)
    : FOut(out),
      FWhat(what),
      FUnit(unit),
      FTotal(total),
      FEnabled(enabled),
      FSettings(settings),
      FStart(platform::MonotonicMillis()) {}

TProgress::~TProgress() {
  if (!FDrawn) return;
  Draw(platform::MonotonicMillis());
  FOut << '\n';
  FOut.flush();
}

std::string TProgress::Line(std::string_view what, std::string_view unit, std::uint64_t done,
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
  const double seconds = static_cast<double>(elapsedMillis > 0 ? elapsedMillis : 1) / 1000.0;
  line += ", " + Amount(unit, static_cast<double>(done) / seconds) + (unit == "bytes" ? "" : " ") +
          (unit == "bytes" ? "/s" : std::string(unit) + "/s");
  return line;
}

void TProgress::Tick() {
  const std::int64_t now = platform::MonotonicMillis();
  if (now - FStart < FSettings.delayMillis) return;
  if (FDrawn && now - FLastDraw < FSettings.redrawMillis) return;
  Draw(now);
}

void TProgress::Draw(std::int64_t now) {
  std::string line = Line(FWhat, FUnit, FDone, FTotal, now - FStart);
  const std::size_t width = line.size();
  if (width < FWidth) line.append(FWidth - width, ' ');  // wipe what a longer line left
  FWidth = width;
  FOut << '\r' << line;
  FOut.flush();
  FLastDraw = now;
  FDrawn = true;
}

TProgressInput::TProgressInput(std::istream& in, std::ostream& progressOut, std::string_view what)
    : FIn(in), FSource(in.rdbuf()), FProgress(progressOut, what, "bytes") {
  FIn.rdbuf(this);
}

TProgressInput::~TProgressInput() {
  FIn.rdbuf(FSource);
}

TProgressInput::int_type TProgressInput::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  const std::streamsize n = FSource->sgetn(FBuffer, sizeof FBuffer);
  if (n <= 0) return traits_type::eof();
  setg(FBuffer, FBuffer, FBuffer + n);
  FProgress.Add(static_cast<std::uint64_t>(n));
  return traits_type::to_int_type(*gptr());
}

}  // namespace ql
