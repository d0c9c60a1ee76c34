// A mutex that clang's thread-safety analysis can follow (-Wthread-safety): members a lock
// guards say so with QL_GUARDED_BY, functions that need it held with QL_REQUIRES, and the
// compiler checks every access. Under other compilers the annotations are empty.
#pragma once

#include <mutex>

#if defined(__clang__)
#define QL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QL_THREAD_ANNOTATION(x)
#endif

#define QL_CAPABILITY(x) QL_THREAD_ANNOTATION(capability(x))
#define QL_SCOPED_CAPABILITY QL_THREAD_ANNOTATION(scoped_lockable)
#define QL_GUARDED_BY(x) QL_THREAD_ANNOTATION(guarded_by(x))
#define QL_REQUIRES(...) QL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QL_ACQUIRE(...) QL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QL_RELEASE(...) QL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace ql::platform {

class QL_CAPABILITY("mutex") Mutex {
 public:
  void Lock() QL_ACQUIRE() { m_.lock(); }
  void Unlock() QL_RELEASE() { m_.unlock(); }
 private:
  std::mutex m_;
};

// Holds a Mutex for its scope.
class QL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) QL_ACQUIRE(m) : m_(m) { m_.Lock(); }
  ~MutexLock() QL_RELEASE() { m_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

}  // namespace ql::platform
