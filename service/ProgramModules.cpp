#include "service/ProgramModules.h"

#include <cstdio>
#include <string_view>

#include "compat/CompatModules.h"
#include "httpd/ConnectionPool.h"
#include "httpd/IdentityProof.h"
#include "webtest/qorvWebTestWebThread.h"

namespace ql {

ProgramModules::ProgramModules(const ProgramSettings& settings) {
  StartCompatModules();
  InitIntegrityCheck();
  // The HTTP log lock is a plain mutex that needs no start-up.
  // The engine's problems (a detection that could not be counted) go where an operator looks:
  // standard error (the journal under systemd) and the event log.
  WebAddressTestSettings engine = settings.engine;
  engine.reportProblem = [logFile = settings.daemon.logFilePath](std::string_view problem) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(problem.size()), problem.data());
    std::fflush(stderr);
    AppendEventLine(logFile, 'e', "0.0.0.0", "", problem);
  };
  InitWebTestModule(engine);
}

ProgramModules::~ProgramModules() {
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
