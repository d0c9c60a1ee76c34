#include "platform/Debug.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

namespace ql::platform {

void WriteSystemDebugOutput(std::string_view text);  // one per side

namespace {

std::mutex& ObserverMutex() {
  static std::mutex m;
  return m;
}

std::function<void(std::string_view)>& Observer() {
  static std::function<void(std::string_view)> f;
  return f;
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
  std::lock_guard<std::mutex> lock(ObserverMutex());
  Observer() = std::move(observer);
  g_hasObserver.store(static_cast<bool>(Observer()));
}

void DebugOutput(std::string_view text) {
  if (g_hasObserver.load(std::memory_order_relaxed)) {
    std::lock_guard<std::mutex> lock(ObserverMutex());
    if (Observer()) Observer()(text);
  }
  WriteSystemDebugOutput(text);
}

}  // namespace ql::platform
