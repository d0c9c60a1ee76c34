#include "platform/Debug.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "platform/Mutex.h"

namespace ql::platform {

void WriteSystemDebugOutput(std::string_view text);  // one per side

namespace {

// The observer and its lock.
struct ObserverSlot {
  Mutex mutex;
  std::function<void(std::string_view)> observer QL_GUARDED_BY(mutex);
};

ObserverSlot& TheObserver() {
  static ObserverSlot slot;
  return slot;
}

// Set while an observer is installed, so that the common case takes no lock.
std::atomic<bool> g_hasObserver{false};

std::atomic<int>& EnabledFlag() {
  // -1: not decided yet, read from the environment on first use.
  static std::atomic<int> flag{-1};
  return flag;
}

}  // namespace

bool DebugOutputEnabled() {
  int v = EnabledFlag().load();
  if (v < 0) {
    const char* env = std::getenv("QL_DEBUG");
    v = (env != nullptr && env[0] != '\0' && env[0] != '0') ? 1 : 0;
    EnabledFlag().store(v);
  }
  return v == 1;
}

void SetDebugOutputEnabled(bool enabled) {
  EnabledFlag().store(enabled ? 1 : 0);
}

void SetDebugOutputObserver(std::function<void(std::string_view)> observer) {
  ObserverSlot& slot = TheObserver();
  MutexLock lock(slot.mutex);
  slot.observer = std::move(observer);
  g_hasObserver.store(static_cast<bool>(slot.observer));
}

void DebugOutput(std::string_view text) {
  if (g_hasObserver.load(std::memory_order_relaxed)) {
    ObserverSlot& slot = TheObserver();
    MutexLock lock(slot.mutex);
    if (slot.observer) slot.observer(text);
  }
  WriteSystemDebugOutput(text);
}

}  // namespace ql::platform
