// A progress line for long runs of the command-line tools: "done of total (percent), rate",
// redrawn in place on standard error. It appears only when that is a terminal and only once a
// run has taken longer than a delay, so quick runs, pipes and log files never see it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>

namespace ql {

struct TProgressSettings {
  // Nothing is drawn before a run has taken this long.
  std::int64_t delayMillis = 1000;
  // The line is redrawn at most this often.
  std::int64_t redrawMillis = 250;
};

class TProgress {
 public:
  // what: the run's name ("wqltool import"); unit: what is counted ("lines", "queries"), or
  // "bytes", which is shown in megabytes. enabled: whether to draw at all (by default, when
  // standard error is a terminal).
  TProgress(std::ostream& out, std::string_view what, std::string_view unit,
            std::optional<std::uint64_t> total = std::nullopt);
  TProgress(std::ostream& out, std::string_view what, std::string_view unit,
            std::optional<std::uint64_t> total, bool enabled, TProgressSettings settings = {});
  // Ends the line, when one was drawn, with the final count.
  ~TProgress();
  TProgress(const TProgress&) = delete;
  TProgress& operator=(const TProgress&) = delete;

  void SetTotal(std::uint64_t total) { FTotal = total; }
  void Set(std::uint64_t done) {
    FDone = done;
    if (FEnabled) Tick();
  }
  void Add(std::uint64_t n = 1) { Set(FDone + n); }
  bool Drawn() const { return FDrawn; }

  // The text of the line for these figures (without the leading carriage return).
  static std::string Line(std::string_view what, std::string_view unit, std::uint64_t done,
                          std::optional<std::uint64_t> total, std::int64_t elapsedMillis);

 private:
  void Tick();
  void Draw(std::int64_t now);

  std::ostream& FOut;
  std::string FWhat;
  std::string FUnit;
  std::optional<std::uint64_t> FTotal;
  bool FEnabled;
  TProgressSettings FSettings;
  std::int64_t FStart;
  std::int64_t FLastDraw = 0;
  std::uint64_t FDone = 0;
  std::size_t FWidth = 0;
  bool FDrawn = false;
};

// Counts what a stream reads, in bytes, on a progress line: installed in the stream in place of
// its buffer for its lifetime. For tools that read standard input line by line.
class TProgressInput : public std::streambuf {
 public:
  TProgressInput(std::istream& in, std::ostream& progressOut, std::string_view what);
  ~TProgressInput() override;
  TProgressInput(const TProgressInput&) = delete;
  TProgressInput& operator=(const TProgressInput&) = delete;

 protected:
  int_type underflow() override;

 private:
  std::istream& FIn;
  std::streambuf* FSource;
  TProgress FProgress;
  char FBuffer[1 << 16];
};

}  // namespace ql
