// wqltool's command line, apart from main so that tests can drive it with string streams.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace ql {

// Runs wqltool with args (without the program name). "-" as a file name means in or out.
// Messages go to err as one line each. Returns the exit code: 0 done, 1 a file could not be
// read or written, 2 the command line was wrong; check returns 0 for a clean list, 1 when it
// found problems and 2 for a file it cannot read.
int RunWqlTool(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
               std::ostream& err);

}  // namespace ql
