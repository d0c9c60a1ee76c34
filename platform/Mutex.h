// A mutex that clang's thread-safety analysis can follow (-Wthread-safety): members a lock
// guards say so with QL_GUARDED_BY, functions that need it held with QL_REQUIRES, and the
// compiler checks every access. Under other compilers the annotations are empty.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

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
#define QL_TRY_ACQUIRE(...) QL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define QL_NO_THREAD_SAFETY_ANALYSIS QL_THREAD_ANNOTATION(no_thread_safety_analysis)
#define QL_ACQUIRE_SHARED(...) QL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define QL_RELEASE_SHARED(...) QL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))

namespace ql::platform {

class QL_CAPABILITY("mutex") Mutex {
 public:
  void Lock() QL_ACQUIRE() { m_.lock(); }
  void Unlock() QL_RELEASE() { m_.unlock(); }
  // True when the mutex was free and is now held.
  bool TryLock() QL_TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  friend class CondVar;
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

// Holds the mutex for its scope when given one, nothing otherwise (a turn that only some callers
// take). The analysis cannot follow a lock that may not be taken, so this one is left out of it;
// it guards no data.
class MaybeMutexLock {
 public:
  explicit MaybeMutexLock(Mutex* m) QL_NO_THREAD_SAFETY_ANALYSIS : m_(m) {
    if (m_ != nullptr) m_->Lock();
  }
  ~MaybeMutexLock() QL_NO_THREAD_SAFETY_ANALYSIS {
    if (m_ != nullptr) m_->Unlock();
  }
  MaybeMutexLock(const MaybeMutexLock&) = delete;
  MaybeMutexLock& operator=(const MaybeMutexLock&) = delete;

 private:
  Mutex* m_;
};

// A mutex that many readers may hold at once (ReaderMutexLock), or one writer alone
// (WriterMutexLock).
class QL_CAPABILITY("mutex") SharedMutex {
 public:
  void Lock() QL_ACQUIRE() { m_.lock(); }
  void Unlock() QL_RELEASE() { m_.unlock(); }
  void LockShared() QL_ACQUIRE_SHARED() { m_.lock_shared(); }
  void UnlockShared() QL_RELEASE_SHARED() { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

// Holds a SharedMutex shared for its scope.
class QL_SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex& m) QL_ACQUIRE_SHARED(m) : m_(m) { m_.LockShared(); }
  ~ReaderMutexLock() QL_RELEASE() { m_.UnlockShared(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex& m_;
};

// Holds a SharedMutex alone for its scope.
class QL_SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex& m) QL_ACQUIRE(m) : m_(m) { m_.Lock(); }
  ~WriterMutexLock() QL_RELEASE() { m_.Unlock(); }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

 private:
  SharedMutex& m_;
};

// Waits for a change that another thread makes under a Mutex. Each wait takes the mutex held,
// gives it up while waiting and holds it again when it returns; a wait may also return without a
// notification, so callers wait in a loop on their own condition:
//   MutexLock lock(mu);
//   while (!ready) changed.Wait(mu);
class CondVar {
 public:
  void Wait(Mutex& mu) QL_REQUIRES(mu) {
    std::unique_lock<std::mutex> held(mu.m_, std::adopt_lock);
    cv_.wait(held);
    held.release();
  }
  // False once the deadline has passed.
  bool WaitUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline) QL_REQUIRES(mu) {
    std::unique_lock<std::mutex> held(mu.m_, std::adopt_lock);
    const bool inTime = cv_.wait_until(held, deadline) == std::cv_status::no_timeout;
    held.release();
    return inTime;
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace ql::platform
