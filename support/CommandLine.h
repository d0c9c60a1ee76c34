// The programs' command lines, read one way: options "--name VALUE" and "--name=VALUE", flags
// "--name", "-h"/"--help", and the other words in their order; misuse said one way, as
// "TOOL: what is wrong (see TOOL --help)" on standard error with exit status 2, and a failed job
// as "TOOL: what failed" with the tool's own status for it.
//
//   CommandLine line(args);
//   while (line.Next()) {
//     if (line.Is("--jobs")) { auto v = line.Number(64); if (!v) return Misuse(err, "tool", ...); }
//     else if (line.IsOption()) return Misuse(err, "tool", "unknown option '" + line.Word() + "'");
//     else words.push_back(line.Word());
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace ql {

// The exit status of a command line the tool cannot follow.
inline constexpr int kMisuse = 2;

// Says the misuse on err and gives kMisuse. help names the help to see ("wqltool update" gives
// "see wqltool update --help"); the message's first word is the tool's name.
int Misuse(std::ostream& err, std::string_view help, std::string_view message);

// Says on err that the work itself failed (a file it cannot read, say), as "TOOL: message", and
// gives code, the tool's exit status for that failure.
int Failure(std::ostream& err, std::string_view tool, int code, std::string_view message);

class CommandLine {
 public:
  explicit CommandLine(std::vector<std::string> args) : args_(std::move(args)) {}

  // Moves to the next word; false after the last.
  bool Next();
  // The word as given.
  const std::string& Word() const { return args_[at_]; }
  // Whether the word is the option name, alone or as "name=VALUE".
  bool Is(std::string_view name) const;
  // Whether the word is the flag name alone (no "=VALUE").
  bool IsFlag(std::string_view name) const { return Word() == name; }
  // Whether the word asks for help ("-h", "--help").
  bool IsHelp() const { return Word() == "-h" || Word() == "--help"; }
  // Whether the word looks like an option: "-" followed by anything.
  bool IsOption() const { return Word().size() > 1 && Word()[0] == '-'; }
  // The option's name: the word up to its "=".
  std::string Name() const { return Word().substr(0, Word().find('=')); }
  // The value of the option that is the word: after its "=", or else the next word (which is
  // then taken); nothing when there is none.
  std::optional<std::string> Value();
  // The value as a whole number from 0 to max (decimal digits only); nothing otherwise.
  std::optional<std::uint64_t> Number(std::uint64_t max);
  // The words after the word, taken all at once (a command's own arguments).
  std::vector<std::string> Rest();

 private:
  std::vector<std::string> args_;
  std::size_t at_ = static_cast<std::size_t>(-1);
};

}  // namespace ql
