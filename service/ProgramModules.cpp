#include "service/ProgramModules.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "compat/CompatModules.h"
#include "httpd/ConnectionPool.h"
#include "httpd/IdentityProof.h"
#include "webtest/qorvWebTestWebThread.h"

namespace ql {

namespace {

void TellOperator(const std::string& logFile, char kind, std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
  AppendEventLine(logFile, kind, "0.0.0.0", "", line);
}

}  // namespace

ProgramModules::ProgramModules(const ProgramSettings& settings) {
  StartCompatModules();
  InitIntegrityCheck();
  // The HTTP log lock is a plain mutex that needs no start-up.
  // The engine's problems (a detection that could not be counted) go where an operator looks:
  // standard error (the journal under systemd) and the event log. What the lists loaded, and why
  // a list was not taken, goes the same way, so that the last loads are among the last lines an
  // operator sees (systemctl status).
  WebAddressTestSettings engine = settings.engine;
  const std::string logFile = settings.daemon.logFilePath;
  engine.reportProblem = [logFile](std::string_view problem) {
    TellOperator(logFile, 'e', problem);
  };
  engine.reportLoad = [logFile](std::string_view line, bool taken) {
    TellOperator(logFile, taken ? 'i' : 'e', line);
  };
  engine_ = InitWebTestModule(engine);
}

ProgramModules::~ProgramModules() {
  engine_.reset();
  FinishWebTestModule();  // connection threads keep their own reference to the engine
  // Connection threads outlive their listener and read the identity text ("/integrity-local").
  // The module globals are taken apart only once every connection thread has ended; when one is
  // still busy after the wait, they stay as they are and the process ends with them intact
  // (main ends it without running static destructors).
  if (!WaitForConnectionThreads(kConnectionDrainMs)) return;
  FinishIntegrityCheck();
  StopCompatModules();
}

}  // namespace ql
