// qlsquid: the Squid external ACL helper (see SquidHelper.h and HelperLoop.h).
#include <iostream>
#include <string>
#include <vector>

#include "clients/squid/HelperLoop.h"
#include "clients/squid/SquidHelper.h"
#include "platform/Console.h"
#include "platform/SocketPoll.h"

int main(int argc, char** argv) {
  ql::platform::SetBinaryStdio();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int exitCode = 0;
  const auto settings = ql::squid::ParseHelperSettings(args, std::cout, std::cerr, exitCode);
  if (!settings) return exitCode;
  std::ios::sync_with_stdio(false);
  ql::squid::RunHelper(*settings, ql::platform::StandardInputHandle(), std::cout, std::cerr);
  return 0;
}
