#include <pthread.h>

#include <cstdlib>

#include "platform/ThreadSlot.h"

namespace ql::platform {

ThreadSlotCore::ThreadSlotCore(void (*destroy)(void*)) : destroy_(destroy) {
  pthread_key_t key{};
  // Out of keys is a fault of the build, not of input: nothing sensible can go on.
  if (pthread_key_create(&key, destroy) != 0) std::abort();
  key_ = static_cast<unsigned long>(key);
}

void* ThreadSlotCore::Get() const {
  return pthread_getspecific(static_cast<pthread_key_t>(key_));
}

void ThreadSlotCore::Set(void* value) const {
  if (pthread_setspecific(static_cast<pthread_key_t>(key_), value) != 0) std::abort();
}

}  // namespace ql::platform
