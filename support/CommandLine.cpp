#include "support/CommandLine.h"

#include "support/AsciiText.h"

namespace ql {

int Misuse(std::ostream& err, std::string_view help, std::string_view message) {
  const std::string_view tool = help.substr(0, help.find(' '));
  err << tool << ": " << message << " (see " << help << " --help)\n";
  err.flush();
  return kMisuse;
}

int Failure(std::ostream& err, std::string_view tool, int code, std::string_view message) {
  err << tool << ": " << message << '\n';
  return code;
}

bool CommandLine::Next() {
  ++at_;
  return at_ < args_.size();
}

bool CommandLine::Is(std::string_view name) const {
  const std::string& w = Word();
  return w == name ||
         (w.size() > name.size() && w.compare(0, name.size(), name) == 0 && w[name.size()] == '=');
}

std::optional<std::string> CommandLine::Value() {
  const std::string& w = Word();
  const std::size_t eq = w.find('=');
  if (eq != std::string::npos && w.size() > 1 && w[0] == '-') return w.substr(eq + 1);
  if (at_ + 1 >= args_.size()) return std::nullopt;
  return args_[++at_];
}

std::optional<std::uint64_t> CommandLine::Number(std::uint64_t max) {
  const std::optional<std::string> v = Value();
  if (!v) return std::nullopt;
  return ParseDecimal(*v, max);
}

std::vector<std::string> CommandLine::Rest() {
  std::vector<std::string> rest(args_.begin() + static_cast<std::ptrdiff_t>(at_ + 1), args_.end());
  at_ = args_.size();
  return rest;
}

}  // namespace ql
