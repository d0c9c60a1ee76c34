// A value of each thread, made on a thread's first use and destroyed when that thread ends.
//
// Use this instead of `thread_local` for anything with a destructor. On Windows with the MinGW
// runtime, a thread_local object's storage is freed before its destructor runs at thread exit,
// so such a destructor reads freed memory; the slot here hands the value to its clean-up as an
// argument instead. POSIX: a pthread key. Windows: a fiber-local slot with a clean-up callback.
#pragma once

#include <memory>

namespace ql::platform {

// The untyped slot under ThreadSlot<T>.
class ThreadSlotCore {
 public:
  // `destroy` is called with a thread's value when that thread ends (never with null).
  explicit ThreadSlotCore(void (*destroy)(void*));
  // The slot itself is never released: threads that end after this object is gone (at process
  // exit) must still find their clean-up.
  ~ThreadSlotCore() = default;
  ThreadSlotCore(const ThreadSlotCore&) = delete;
  ThreadSlotCore& operator=(const ThreadSlotCore&) = delete;

  void* Get() const;  // this thread's value, null before Set
  // Gives this thread its value, to be destroyed at its exit; once per thread.
  void Set(void* value) const;

 private:
  unsigned long key_ = 0;
  // Kept for the Windows side, whose slot clean-up callback needs it; POSIX hands it to the key.
  [[maybe_unused]] void (*destroy_)(void*);
};

// One T per thread, value-initialised on the thread's first Get. Meant for objects with static
// storage duration (a function-local static).
template <class T>
class ThreadSlot {
 public:
  ThreadSlot() : core_([](void* p) { delete static_cast<T*>(p); }) {}

  T& Get() const {
    if (void* p = core_.Get()) return *static_cast<T*>(p);
    auto fresh = std::make_unique<T>();
    core_.Set(fresh.get());
    return *fresh.release();
  }

 private:
  ThreadSlotCore core_;
};

}  // namespace ql::platform
