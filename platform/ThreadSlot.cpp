#include "platform/ThreadSlot.h"

#include <algorithm>

namespace ql::platform {

ThreadSlotCore::ThreadSlotCore(void (*destroy)(void*)) : destroy_(destroy), made_(Make()) {}

void* ThreadSlotCore::Get() const {
  if (made_.ok())
    if (void* p = SystemGet()) return p;
  if (!anyKept_.load(std::memory_order_acquire)) return nullptr;
  const std::thread::id self = std::this_thread::get_id();
  MutexLock lock(keptMutex_);
  const auto it =
      std::find_if(kept_.begin(), kept_.end(),
                   [&](const std::pair<std::thread::id, void*>& k) { return k.first == self; });
  return it == kept_.end() ? nullptr : it->second;
}

Status ThreadSlotCore::Set(void* value) const {
  Status status = made_.ok() ? SystemSet(value) : made_;
  if (status.ok()) return status;
  MutexLock lock(keptMutex_);
  kept_.emplace_back(std::this_thread::get_id(), value);
  anyKept_.store(true, std::memory_order_release);
  return status;
}

}  // namespace ql::platform
