#include "service/ProgramModules.h"

#include "httpd/kvoIntegrityCheck.h"
#include "support/kvoFilesPathsSolve.h"
#include "support/kvoRegHives.h"
#include "support/kvoThreads.h"
#include "webtest/qorvWebTestWebThread.h"

namespace ql {

TProgramModules::TProgramModules(const TProgramSettings& settings) {
  InitThreadObjects();
  InitIntegrityCheck();
  // The HTTP log lock is a plain mutex that needs no start-up.
  InitRegHives();  // its result changes nothing: without rights the source is not registered
  InitPathVariables();
  InitWebTestModule(settings.engine);
}

TProgramModules::~TProgramModules() {
  FinishWebTestModule();
  FinishPathVariables();
  FinishIntegrityCheck();
  FinishThreadObjects();
}

}  // namespace ql
