#include "support/kvoThreads.h"

namespace ql {

TThreadObjects& ThreadObjects() {
  static TThreadObjects objects;
  return objects;
}

void InitThreadObjects() {
  TThreadObjects& o = ThreadObjects();
  if (o.CriticalSection) return;
  o.CriticalSection = std::make_unique<TCriticalSection>();
  o.CriticalThreadEvent = std::make_unique<TEvent>(kCriticalThreadEventName);
  o.CriticalThreadEvent2 = std::make_unique<TEvent>(kCriticalThreadEventName);
  o.PlainCriticalSection = std::make_unique<std::mutex>();
  o.CriticalThreadEventH = platform::NamedEvent::CreateOrOpen(kCriticalThreadEventHName);
}

void FinishThreadObjects() {
  TThreadObjects& o = ThreadObjects();
  o.CriticalThreadEventH.reset();
  o.PlainCriticalSection.reset();
  o.CriticalThreadEvent2.reset();
  o.CriticalThreadEvent.reset();
  o.CriticalSection.reset();
}

}  // namespace ql
