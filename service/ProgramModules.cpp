#include "service/ProgramModules.h"

#include "httpd/kvoIntegrityCheck.h"
#include "webtest/qorvWebTestWebThread.h"

namespace ql {

TProgramModules::TProgramModules(const TProgramSettings& settings) {
  InitIntegrityCheck();
  InitWebTestModule(settings.engine);
}

TProgramModules::~TProgramModules() {
  FinishWebTestModule();
  FinishIntegrityCheck();
}

}  // namespace ql
