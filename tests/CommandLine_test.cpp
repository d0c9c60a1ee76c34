#include "support/CommandLine.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace ql {
namespace {

// What one walk over the words makes of them, in a line: options with their values, flags,
// other words; "!" where a value is missing.
std::string Walk(std::vector<std::string> args) {
  CommandLine line(std::move(args));
  std::string seen;
  while (line.Next()) {
    if (line.IsHelp()) {
      seen += "[help]";
    } else if (line.Is("--name")) {
      const auto v = line.Value();
      seen += "[name=" + (v ? *v : std::string("!")) + "]";
    } else if (line.Is("--count")) {
      const auto n = line.Number(100);
      seen += "[count=" + (n ? std::to_string(*n) : std::string("!")) + "]";
    } else if (line.IsFlag("--flag")) {
      seen += "[flag]";
    } else if (line.Word() == "cmd") {
      seen += "[cmd";
      for (const std::string& w : line.Rest()) seen += " " + w;
      seen += "]";
    } else if (line.IsOption()) {
      seen += "[option " + line.Name() + "]";
    } else {
      seen += "[" + line.Word() + "]";
    }
  }
  return seen;
}

TEST(CommandLine, ReadsOptionsFlagsAndWords) {
  struct Case {
    std::vector<std::string> args;
    std::string seen;
  } cases[] = {
      {{}, ""},
      {{"--name", "a", "b"}, "[name=a][b]"},
      {{"--name=a b", "--name="}, "[name=a b][name=]"},
      {{"--name"}, "[name=!]"},                           // no value left
      {{"--names", "x"}, "[option --names][x]"},          // a longer name is another option
      {{"--flag", "--flag=1"}, "[flag][option --flag]"},  // a flag takes no value
      {{"-h", "--help", "-"}, "[help][help][-]"},         // "-" alone is a word (stdin)
      {{"--count", "7", "--count=100", "--count", "101"}, "[count=7][count=100][count=!]"},
      {{"--count", "-1", "--count", "1e3", "--count", ""}, "[count=!][count=!][count=!]"},
      {{"a", "cmd", "--flag", "-x"}, "[a][cmd --flag -x]"},  // a command's own words
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(Walk(c.args), c.seen) << joined;
  }
}

TEST(CommandLine, MisuseIsSaidOneWayWithStatusTwo) {
  std::ostringstream err;
  EXPECT_EQ(Misuse(err, "qlreg", "no command given"), 2);
  EXPECT_EQ(Misuse(err, "wqltool update", "unknown option '-x'"), kMisuse);
  EXPECT_EQ(err.str(),
            "qlreg: no command given (see qlreg --help)\n"
            "wqltool: unknown option '-x' (see wqltool update --help)\n");
}

}  // namespace
}  // namespace ql
