#include "compat/ThreadObjects.h"

namespace ql {

ThreadObjectSet& ThreadObjects() {
  static ThreadObjectSet objects;
  return objects;
}

void InitThreadObjects() {
  ThreadObjectSet& o = ThreadObjects();
  if (o.criticalSection) return;
  o.criticalSection = std::make_unique<CriticalSection>();
  o.criticalThreadEvent = std::make_unique<ThreadEvent>(kCriticalThreadEventName);
  o.criticalThreadEvent2 = std::make_unique<ThreadEvent>(kCriticalThreadEventName);
  o.plainCriticalSection = std::make_unique<platform::Mutex>();
  o.criticalThreadEventH = platform::NamedEvent::CreateOrOpen(kCriticalThreadEventHName);
}

void FinishThreadObjects() {
  ThreadObjectSet& o = ThreadObjects();
  o.criticalThreadEventH.reset();
  o.plainCriticalSection.reset();
  o.criticalThreadEvent2.reset();
  o.criticalThreadEvent.reset();
  o.criticalSection.reset();
}

}  // namespace ql
