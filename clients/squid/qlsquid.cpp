// qlsquid: the Squid external ACL helper (see SquidHelper.h).
#include <iostream>
#include <string>
#include <vector>

#include "clients/squid/SquidHelper.h"
#include "platform/Console.h"

int main(int argc, char** argv) {
  ql::platform::SetBinaryStdio();
  // Starts after the program name; with argc 0 there is none to skip, and a fixed start of one
  // would lie behind the range's end.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int exitCode = 0;
  const auto settings = ql::squid::ParseHelperSettings(args, std::cout, std::cerr, exitCode);
  // Also the normal way out for --help and --version, so the status is exitCode's.
  if (!settings) return exitCode;
  std::ios::sync_with_stdio(false);
  ql::squid::RunHelper(*settings, std::cin, std::cout, std::cerr, [&](std::string_view query) {
    return ql::squid::AskService(*settings, query);
  });
  return 0;
}
