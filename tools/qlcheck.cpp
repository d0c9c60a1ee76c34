// qlcheck — verdicts of the service's checks, run in-process and in bulk, without the server.
//
//   qlcheck spoof URL...      one line per URL: ORDINAL<TAB>VERDICT NAME
//   qlcheck spoof < urls.txt  the same for every line of standard input
//
// Each sub-command is a row of kCommands; adding one is adding a row and its function.
#include <cstdio>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "phishing/qxPhishing.h"
#include "platform/Console.h"

namespace ql {
namespace {

using TArgs = std::span<const std::string_view>;

struct TCommand {
  std::string_view Name;
  std::string_view Usage;    // arguments, after the command name
  std::string_view Summary;  // one line for --help
  int (*Run)(TArgs args);
};

// Output collected in memory and written in large blocks: a million verdicts should cost a few
// hundred writes, not a million.
class TBufferedOut {
 public:
  ~TBufferedOut() { Flush(); }
  void Append(std::string_view s) {
    FBuffer.append(s);
    if (FBuffer.size() >= kBlock) Flush();
  }
  void Flush() {
    if (!FBuffer.empty()) std::fwrite(FBuffer.data(), 1, FBuffer.size(), stdout);
    FBuffer.clear();
    std::fflush(stdout);
  }

 private:
  static constexpr std::size_t kBlock = 1 << 16;
  std::string FBuffer;
};

void AppendVerdict(TBufferedOut& out, std::string_view url) {
  TSpoofingKind kind = TSpoofingKind::skNone;
  CheckURLSpoofing(DefaultPhishingTables(), url, kind);
  out.Append(std::to_string(static_cast<int>(kind)));
  out.Append("\t");
  out.Append(SpoofingKindName(kind));
  out.Append("\n");
}

int RunSpoof(TArgs args) {
  TBufferedOut out;
  if (!args.empty()) {
    for (std::string_view url : args) AppendVerdict(out, url);
    return 0;
  }
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    AppendVerdict(out, line);
  }
  return 0;
}

int RunHelp(TArgs args);

constexpr TCommand kCommands[] = {
    {"spoof", "[URL...]",
     "phishing analysis with the built-in tables; without URLs, one URL per line of stdin",
     &RunSpoof},
    {"--help", "", "this text", &RunHelp},
};

void PrintUsage(std::FILE* to) {
  std::fprintf(to, "usage: qlcheck COMMAND [ARGS...]\n\ncommands:\n");
  for (const TCommand& c : kCommands) {
    const std::string head =
        std::string(c.Name) + (c.Usage.empty() ? "" : " ") + std::string(c.Usage);
    std::fprintf(to, "  %-22s %.*s\n", head.c_str(), static_cast<int>(c.Summary.size()),
                 c.Summary.data());
  }
  std::fprintf(to,
               "\nspoof prints one line per URL: the verdict's ordinal, a tab and its name\n"
               "(0 and \"Undetected\" when nothing fires).\n");
}

int RunHelp(TArgs) {
  PrintUsage(stdout);
  return 0;
}

}  // namespace
}  // namespace ql

int main(int argc, char** argv) {
  using namespace ql;
  platform::SetBinaryStdio();  // URLs are bytes; lines end in LF, a CR before it is dropped
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) {
    PrintUsage(stderr);
    return 2;
  }
  const std::string_view name = args.front() == "-h" ? "--help" : args.front();
  for (const TCommand& c : kCommands) {
    if (c.Name == name) return c.Run(TArgs(args).subspan(1));
  }
  std::fprintf(stderr, "qlcheck: unknown command \"%.*s\" (try qlcheck --help)\n",
               static_cast<int>(name.size()), name.data());
  return 2;
}
