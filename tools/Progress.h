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

struct ProgressSettings {
  // Nothing is drawn before a run has taken this long.
  std::int64_t delayMillis = 1000;
  // The line is redrawn at most this often.
  std::int64_t redrawMillis = 250;
};

class Progress {
 public:
  // what: the run's name ("wqltool import"); unit: what is counted ("lines", "queries"), or
  // "bytes", which is shown in megabytes. enabled: whether to draw at all (by default, when
  // standard error is a terminal).
  Progress(std::ostream& out, std::string_view what, std::string_view unit,
           std::optional<std::uint64_t> total = std::nullopt);
  Progress(std::ostream& out, std::string_view what, std::string_view unit,
           std::optional<std::uint64_t> total, bool enabled, ProgressSettings settings = {});
  // Ends the line, when one was drawn, with the final count.
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void SetTotal(std::uint64_t total) { total_ = total; }
  void Set(std::uint64_t done) {
    done_ = done;
    if (enabled_) Tick();
  }
  void Add(std::uint64_t n = 1) { Set(done_ + n); }
  bool Drawn() const { return drawn_; }

  // The text of the line for these figures (without the leading carriage return).
  static std::string Line(std::string_view what, std::string_view unit, std::uint64_t done,
                          std::optional<std::uint64_t> total, std::int64_t elapsedMillis);

 private:
  void Tick();
  void Draw(std::int64_t now);

  std::ostream& out_;
  std::string what_;
  std::string unit_;
  std::optional<std::uint64_t> total_;
  bool enabled_;
  ProgressSettings settings_;
  std::int64_t start_;
  std::int64_t lastDraw_ = 0;
  std::uint64_t done_ = 0;
  std::size_t width_ = 0;
  bool drawn_ = false;
};

// Counts what a stream reads, in bytes, on a progress line: installed in the stream in place of
// its buffer for its lifetime. For tools that read standard input line by line.
class ProgressInput : public std::streambuf {
 public:
  ProgressInput(std::istream& in, std::ostream& progressOut, std::string_view what);
  ~ProgressInput() override;
  ProgressInput(const ProgressInput&) = delete;
  ProgressInput& operator=(const ProgressInput&) = delete;

 protected:
  int_type underflow() override;

 private:
  std::istream& in_;
  std::streambuf* source_;
  Progress progress_;
  char buffer_[1 << 16];
};

}  // namespace ql
