// kvoThreads: the thread-utility module's process-wide synchronisation objects, among them two
// named system events that other processes can open. Nothing in the service waits on or signals
// them; they exist for other programs that look for them by name.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/NamedEvent.h"

namespace ql {

inline constexpr std::string_view kCriticalThreadEventName = "kvoCritialThreadEvent";
inline constexpr std::string_view kCriticalThreadEventHName = "kvoCritialThreadEventH";

// A lock with the names of the platform's critical section; usable with std::lock_guard.
class TCriticalSection {
 public:
  void Enter() { FLock.lock(); }
  void Leave() { FLock.unlock(); }
  bool TryEnter() { return FLock.try_lock(); }
  void lock() { Enter(); }
  void unlock() { Leave(); }
  bool try_lock() { return TryEnter(); }

 private:
  std::mutex FLock;
};

// An event object on a named system event (manual reset, created signalled). Each object holds
// a handle of its own, so two objects on one name are two handles to one event. Whether creating
// or opening worked is not checked: an object without an event ignores every call.
class TEvent {
 public:
  explicit TEvent(std::string_view name) : FEvent(platform::NamedEvent::CreateOrOpen(name)) {}

  bool HasEvent() const { return FEvent.has_value(); }
  bool Created() const { return FEvent && FEvent->Created(); }
  void SetEvent() {
    if (FEvent) FEvent->Set();
  }
  void ResetEvent() {
    if (FEvent) FEvent->Reset();
  }
  bool IsSignalled() const { return FEvent && FEvent->IsSignalled(); }

 private:
  std::optional<platform::NamedEvent> FEvent;
};

// The module's objects, in the order of their creation.
struct TThreadObjects {
  std::unique_ptr<TCriticalSection> CriticalSection;
  std::unique_ptr<TEvent> CriticalThreadEvent;   // "kvoCritialThreadEvent"
  std::unique_ptr<TEvent> CriticalThreadEvent2;  // the same named event, a second handle
  std::unique_ptr<std::mutex> PlainCriticalSection;
  std::optional<platform::NamedEvent> CriticalThreadEventH;  // "kvoCritialThreadEventH"
};

// Start-up: creates the objects in the order above (a second call while they exist does
// nothing). Main thread, before any other thread of the program runs.
void InitThreadObjects();

// Shutdown: closes the "kvoCritialThreadEventH" handle, deletes the plain critical section, frees
// the second and then the first event object and last the critical-section object. Main thread,
// after every other thread of the program has ended.
void FinishThreadObjects();

// The objects; all empty outside start-up and shutdown.
TThreadObjects& ThreadObjects();

}  // namespace ql
