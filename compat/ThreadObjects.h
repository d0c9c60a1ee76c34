// The thread-utility process-wide synchronisation objects, among them two
// named system events that other processes can open. Nothing in the service waits on or signals
// them; they exist for other programs that look for them by name.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/Mutex.h"
#include "platform/NamedEvent.h"

namespace ql {

inline constexpr std::string_view kCriticalThreadEventName = "kvoCritialThreadEvent";
inline constexpr std::string_view kCriticalThreadEventHName = "kvoCritialThreadEventH";

// A lock with the names of the platform's critical section; usable with std::lock_guard.
class QL_CAPABILITY("mutex") CriticalSection {
 public:
  void Enter() QL_ACQUIRE() { lock_.Lock(); }
  void Leave() QL_RELEASE() { lock_.Unlock(); }
  bool TryEnter() QL_TRY_ACQUIRE(true) { return lock_.TryLock(); }
  // The standard library's names, so that std::lock_guard and std::unique_lock take one.
  void lock() QL_ACQUIRE() { Enter(); }
  void unlock() QL_RELEASE() { Leave(); }
  bool try_lock() QL_TRY_ACQUIRE(true) { return TryEnter(); }

 private:
  platform::Mutex lock_;
};

// An event object on a named system event (manual reset, created signalled). Each object holds
// a handle of its own, so two objects on one name are two handles to one event. Whether creating
// or opening worked is not checked: an object without an event ignores every call.
class ThreadEvent {
 public:
  explicit ThreadEvent(std::string_view name) : event_(platform::NamedEvent::CreateOrOpen(name)) {}

  bool HasEvent() const { return event_.has_value(); }
  bool Created() const { return event_ && event_->Created(); }
  void SetEvent() {
    if (event_) event_->Set();
  }
  void ResetEvent() {
    if (event_) event_->Reset();
  }
  bool IsSignalled() const { return event_ && event_->IsSignalled(); }

 private:
  std::optional<platform::NamedEvent> event_;
};

// The module's objects, in the order of their creation.
struct ThreadObjectSet {
  std::unique_ptr<CriticalSection> criticalSection;
  std::unique_ptr<ThreadEvent> criticalThreadEvent;   // "kvoCritialThreadEvent"
  std::unique_ptr<ThreadEvent> criticalThreadEvent2;  // the same named event, a second handle
  std::unique_ptr<platform::Mutex> plainCriticalSection;
  std::optional<platform::NamedEvent> criticalThreadEventH;  // "kvoCritialThreadEventH"
};

// Start-up: creates the objects in the order above (a second call while they exist does
// nothing). Main thread, before any other thread of the program runs.
void InitThreadObjects();

// Shutdown: closes the "kvoCritialThreadEventH" handle, deletes the plain critical section, frees
// the second and then the first event object and last the critical-section object. Main thread,
// after every other thread of the program has ended.
void FinishThreadObjects();

// The objects; all empty outside start-up and shutdown.
ThreadObjectSet& ThreadObjects();

}  // namespace ql
