// wqltool: enciphers plain-text lists into the service's list files and deciphers them back.
#include <iostream>
#include <string>
#include <vector>

#include "platform/Console.h"
#include "tools/WqlTool.h"

int main(int argc, char** argv) {
  ql::platform::SetBinaryStdio();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.size() == 1 && args[0] == "--version") {
    std::cout << "wqltool " QL_VERSION "\n";
    return 0;
  }
  return ql::RunWqlTool(args, std::cin, std::cout, std::cerr);
}
