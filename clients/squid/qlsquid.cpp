// qlsquid: the Squid external ACL helper (see SquidHelper.h and HelperLoop.h).
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/squid/HelperLoop.h"
#include "clients/squid/SquidHelper.h"
#include "crypto/ListCipher.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "platform/SocketPoll.h"
#include "support/CommandLine.h"
#include "webtest/VerdictJson.h"
#include "webtest/WebAddressTest.h"

namespace {

// Squid's cache.log gets the engine's own problems, each line with its time as Squid writes it.
void SayInCacheLog(std::string_view line) {
  std::cerr << ql::squid::CacheLogStamp(ql::platform::NowLocal()) << "qlsquid: " << line << "\n";
  std::cerr.flush();
}

// Answers Squid from the service's engine in this process: the same list files, the same
// decision, the same counters as the service, without a connection and a request per question.
int RunInProcess(const ql::squid::HelperSettings& settings) {
  ql::WebAddressTestSettings engineSettings;
  engineSettings.baseDir = ql::platform::WithTrailingSeparator(settings.baseDir);
  if (!settings.listKey.empty()) {
    const std::optional<std::string> key = ql::ListKeyTextFromHex(settings.listKey);
    if (!key) {
      std::cerr << "qlsquid: --list-key needs 80 hexadecimal digits\n";
      return 2;
    }
    engineSettings.keyText = *key;
  }
  if (!settings.registryPath.empty()) ql::platform::SetRegistryStorePath(settings.registryPath);
  engineSettings.reportProblem = SayInCacheLog;
  engineSettings.reportLoad = [](std::string_view line, bool taken) {
    if (!taken) SayInCacheLog(line);
  };
  ql::TWebAddressTest engine(engineSettings);
  engine.CheckCounters();
  const ql::squid::LocalJudge judge = [&engine](std::string_view query) {
    try {
      return ql::VerdictJson(engine.Judge(query));
    } catch (const std::exception&) {
      return std::string();  // no verdict value: the fail mode decides, as for the service
    }
  };
  ql::squid::RunHelper(settings, ql::platform::StandardInputHandle(), std::cout, std::cerr,
                       judge);
  return 0;
}

int Run(const std::vector<std::string>& args) {
  int exitCode = 0;
  const auto settings = ql::squid::ParseHelperSettings(args, std::cout, std::cerr, exitCode);
  if (!settings) return exitCode;
  std::ios::sync_with_stdio(false);
  if (settings->inProcess) return RunInProcess(*settings);
  ql::squid::RunHelper(*settings, ql::platform::StandardInputHandle(), std::cout, std::cerr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ql::platform::SetBinaryStdio();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    return Run(args);
  } catch (const std::exception& e) {  // the program's boundary: memory that ran out, an engine
                                       // that cannot start; said in cache.log, never a crash
    return ql::Failure(std::cerr, "qlsquid", 1, e.what());
  }
}
