#include <pthread.h>

#include "platform/ThreadSlot.h"
#include "platform/posix/PosixError.h"

namespace ql::platform {

Status ThreadSlotCore::Make() {
  pthread_key_t key{};
  if (const int rc = pthread_key_create(&key, destroy_); rc != 0) return PosixError(rc);
  key_ = static_cast<unsigned long>(key);
  return Status::OK();
}

void* ThreadSlotCore::SystemGet() const {
  return pthread_getspecific(static_cast<pthread_key_t>(key_));
}

Status ThreadSlotCore::SystemSet(void* value) const {
  const int rc = pthread_setspecific(static_cast<pthread_key_t>(key_), value);
  return rc == 0 ? Status::OK() : PosixError(rc);
}

}  // namespace ql::platform
