#include "compat/CompatModules.h"

#include "compat/EventLogSource.h"
#include "compat/PathVariables.h"
#include "compat/ThreadObjects.h"

namespace ql {

void StartCompatModules() {
  InitThreadObjects();
  InitRegHives();  // its result changes nothing: without rights the source is not registered
  InitPathVariables();
}

void StopCompatModules() {
  FinishPathVariables();
  FinishThreadObjects();
}

}  // namespace ql
