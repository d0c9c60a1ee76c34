// qlcheck — verdicts of the service's checks, run in-process and in bulk, without the server.
//
//   qlcheck spoof URL...      one line per URL: ORDINAL<TAB>VERDICT NAME
//   qlcheck spoof < urls.txt  the same for every line of standard input
//   qlcheck query [--base-dir DIR] [--registry PATH | --no-count] [--list-key HEX] [--jobs N]
//                 [QUERY...]  the service's answer to each query: STATUS<TAB>BODY, the body
//                             escaped; without queries, one per line of standard input;
//                             N threads answer side by side, the answers in input order
//   qlcheck explain [--base-dir DIR] [--list-key HEX] [--json] [QUERY...]
//                             each answer and why (tools/QlExplain.h)
//
// Each sub-command is a row of kCommands; adding one is adding a row and its function.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/ListCipher.h"
#include "phishing/qxPhishing.h"
#include "platform/Console.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "support/CommandLine.h"
#include "tools/Progress.h"
#include "tools/QlExplain.h"
#include "webtest/WebAddressTest.h"

namespace ql {
namespace {

using Args = std::span<const std::string_view>;

struct Command {
  std::string_view name;
  std::string_view usage;    // arguments, after the command name
  std::string_view summary;  // one line for --help
  int (*run)(Args args);
};

// Output collected in memory and written in large blocks: a million verdicts should cost a few
// hundred writes, not a million.
class BufferedOut {
 public:
  ~BufferedOut() { Flush(); }
  void Append(std::string_view s) {
    buffer_.append(s);
    if (buffer_.size() >= kBlock) Flush();
  }
  void Flush() {
    if (!buffer_.empty()) std::fwrite(buffer_.data(), 1, buffer_.size(), stdout);
    buffer_.clear();
    std::fflush(stdout);
  }

 private:
  static constexpr std::size_t kBlock = 1 << 16;
  std::string buffer_;
};

void AppendVerdict(BufferedOut& out, std::string_view url) {
  TSpoofingKind kind = TSpoofingKind::skNone;
  CheckURLSpoofing(DefaultPhishingTables(), url, kind);
  out.Append(std::to_string(static_cast<int>(kind)));
  out.Append("\t");
  out.Append(SpoofingKindName(kind));
  out.Append("\n");
}

int RunSpoof(Args args) {
  BufferedOut out;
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

// The body on one line: CR as \r, LF as \n, TAB as \t, backslash as \\, other bytes below 0x20
// or above 0x7E as \xHH (upper-case hex).
void AppendEscaped(std::string& out, std::string_view body) {
  out += EscapeBytes(
      body,
      [](unsigned char c) {
        switch (c) {
          case '\r':
            return ByteEscape{ByteEscape::kNamed, 'r'};
          case '\n':
            return ByteEscape{ByteEscape::kNamed, 'n'};
          case '\t':
            return ByteEscape{ByteEscape::kNamed, 't'};
          case '\\':
            return ByteEscape{ByteEscape::kNamed, '\\'};
          default:
            return ByteEscape{c < 0x20 || c > 0x7E ? ByteEscape::kHex : ByteEscape::kKeep};
        }
      },
      HexCase::kUpper);
}

constexpr int kMaxJobs = 64;

// What "qlcheck query" was told: the engine's settings, the jobs, the queries given as words.
struct QueryOptions {
  WebAddressTestSettings settings;
  std::size_t jobs = 1;
  std::vector<std::string> queries;
};

// The options of "qlcheck query"; nothing (with the misuse said) when they are wrong.
std::optional<QueryOptions> ParseQueryOptions(Args args) {
  QueryOptions o;
  CommandLine line(std::vector<std::string>(args.begin(), args.end()));
  const auto misuse = [](const std::string& message) {
    Misuse(std::cerr, "qlcheck", message);
    return std::nullopt;
  };
  while (line.Next()) {
    if (line.IsFlag("--no-count")) {
      o.settings.countDetections = false;
    } else if (line.IsFlag("--jobs")) {
      const std::optional<std::uint64_t> v = line.Number(kMaxJobs);
      if (!v || *v < 1)
        return misuse("--jobs needs a number from 1 to " + std::to_string(kMaxJobs));
      o.jobs = static_cast<std::size_t>(*v);
    } else if (line.IsFlag("--base-dir") || line.IsFlag("--registry") ||
               line.IsFlag("--list-key")) {
      const std::string option = line.Word();
      const std::optional<std::string> value = line.Value();
      if (!value) return misuse("unknown or incomplete option \"" + option + "\"");
      if (option == "--base-dir") {
        o.settings.baseDir = platform::WithTrailingSeparator(*value);
      } else if (option == "--registry") {
        platform::SetRegistryStorePath(*value);
      } else {
        const auto key = ListKeyTextFromHex(*value);
        if (!key) return misuse("--list-key needs 80 hexadecimal digits");
        o.settings.keyText = *key;
      }
    } else if (ql::StartsWith(line.Word(), "--")) {
      return misuse("unknown or incomplete option \"" + line.Word() + "\"");
    } else {
      o.queries.push_back(line.Word());
    }
  }
  return o;
}

int RunQuery(Args args) {
  std::optional<QueryOptions> o = ParseQueryOptions(args);
  if (!o) return 2;
  // A bulk run looks for list changes under way once per millisecond, not at every URL query:
  // the look is a system call, and a run needs no list installed mid-run to be in effect for
  // the very next query.
  o->settings.listLookMillis = 1;
  const std::size_t jobs = o->jobs;
  const std::vector<std::string>& queries = o->queries;
  TWebAddressTest engine(o->settings);
  const auto answer = [&](std::string& into, std::string_view query) {
    std::string text;
    const int status = engine.TestAddress(query, text);
    into.append(std::to_string(status)).append("\t");
    AppendEscaped(into, text);
    into.append("\n");
  };
  // Queries are answered a batch at a time: the batch is cut into one part per job, the parts
  // are answered side by side, and their answers written in input order. With more than one
  // job, the next batch is read while the jobs answer this one.
  BufferedOut out;
  const auto answerBatch = [&](const std::vector<std::string>& batch) {
    std::vector<std::string> parts(std::min<std::size_t>(jobs, batch.size()));
    const auto part = [&](std::size_t j) {
      const std::size_t begin = batch.size() * j / parts.size();
      const std::size_t end = batch.size() * (j + 1) / parts.size();
      for (std::size_t i = begin; i < end; ++i) answer(parts[j], batch[i]);
    };
    // Futures, so that what a helper raises reaches main's boundary on this thread.
    std::vector<std::future<void>> helpers;
    for (std::size_t j = 1; j < parts.size(); ++j)
      helpers.push_back(std::async(std::launch::async, part, j));
    if (!parts.empty()) part(0);
    for (std::future<void>& h : helpers) h.get();
    return parts;
  };
  const auto write = [&](const std::vector<std::string>& parts) {
    for (const std::string& p : parts) out.Append(p);
  };
  if (!queries.empty()) {
    write(answerBatch(std::vector<std::string>(queries.begin(), queries.end())));
    return 0;
  }
  std::ios::sync_with_stdio(false);
  constexpr std::size_t kBatchSize = 1 << 14;
  const auto readBatch = [](std::vector<std::string>& batch) {
    batch.clear();
    std::string line;
    while (batch.size() < kBatchSize && std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      batch.push_back(std::move(line));
    }
  };
  std::vector<std::string> batch, next;
  readBatch(batch);
  while (!batch.empty()) {
    if (jobs == 1) {
      write(answerBatch(batch));
      readBatch(batch);
      continue;
    }
    std::future<std::vector<std::string>> answering =
        std::async(std::launch::async, answerBatch, std::cref(batch));
    readBatch(next);
    write(answering.get());
    batch.swap(next);
  }
  return 0;
}

int RunHelp(Args args);

int RunExplainCommand(Args args) {
  return RunExplain(std::vector<std::string_view>(args.begin(), args.end()), std::cin, std::cout,
                    std::cerr);
}

constexpr Command kCommands[] = {
    {"spoof", "[URL...]",
     "phishing analysis with the built-in tables; without URLs, one URL per line of stdin",
     &RunSpoof},
    {"query",
     "[--base-dir DIR] [--registry PATH | --no-count] [--list-key HEX] [--jobs N] [QUERY...]",
     "the service's answer to each query (KIND=VALUE), from the list files in DIR/Includes; "
     "without queries, one per line of stdin; N threads answer, in input order",
     &RunQuery},
    {"explain", "[--base-dir DIR] [--list-key HEX] [--json] [QUERY...]",
     "each query's answer and why: the list entry (file, line), every analysis step, or "
     "the exception that covered it; never counts",
     &RunExplainCommand},
    {"--help", "", "this text", &RunHelp},
};

void PrintUsage(std::FILE* to) {
  std::fprintf(to, "usage: qlcheck COMMAND [ARGS...]\n\ncommands:\n");
  for (const Command& c : kCommands) {
    const std::string head =
        std::string(c.name) + (c.usage.empty() ? "" : " ") + std::string(c.usage);
    std::fprintf(to, "  %-22s %.*s\n", head.c_str(), static_cast<int>(c.summary.size()),
                 c.summary.data());
  }
  std::fprintf(to,
               "\nspoof prints one line per URL: the verdict's ordinal, a tab and its name\n"
               "(0 and \"Undetected\" when nothing fires).\n"
               "query prints one line per query: the status code, a tab and the body, with CR,\n"
               "LF, TAB and backslash as \\r \\n \\t \\\\ and other bytes outside 0x20..0x7E as\n"
               "\\xHH. Detections are counted in the registry store unless --no-count is given;\n"
               "the lists are those of the program's folder unless --base-dir names another.\n");
}

int RunHelp(Args) {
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
  if (name == "--version") {
    std::printf("qlcheck %s\n", QL_VERSION);
    return 0;
  }
  for (const Command& c : kCommands) {
    if (c.name != name) continue;
    // A long run over standard input shows its progress on a terminal.
    std::ios::sync_with_stdio(false);  // first: it would replace the input's buffer later
    ProgressInput progress(std::cin, std::cerr, "qlcheck " + std::string(name));
    try {
      return c.run(Args(args).subspan(1));
    } catch (const std::exception& e) {  // the program's boundary: out of memory, a thread
                                         // that cannot start; said, never a crash
      return Failure(std::cerr, "qlcheck", 1, e.what());
    }
  }
  return Misuse(std::cerr, "qlcheck", "unknown command \"" + std::string(name) + "\"");
}
