// A value of each thread, made on a thread's first use and destroyed when that thread ends.
//
// Use this instead of `thread_local` for anything with a destructor. On Windows with the MinGW
// runtime, a thread_local object's storage is freed before its destructor runs at thread exit,
// so such a destructor reads freed memory; the slot here hands the value to its clean-up as an
// argument instead. POSIX: a pthread key. Windows: a fiber-local slot with a clean-up callback.
//
// The system may have no slot left when one is made, or no memory to keep a thread's value in
// it. Neither ends the program: the slot then keeps that thread's value itself, found by the
// thread's id, until the process ends (a thread that later gets an ended thread's id finds that
// value), and Set and status() say what the system refused.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Mutex.h"
#include "platform/Status.h"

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
  // Gives this thread its value, to be destroyed at its exit; once per thread. Not ok when the
  // system could not keep it: the slot keeps it then, never destroyed, and Get finds it.
  Status Set(void* value) const;
  // Ok, or why the system gave no slot (Set then keeps every value in the slot).
  const Status& status() const { return made_; }

 private:
  // The system's side (posix/ThreadSlotPosix.cpp, win32/ThreadSlotWin32.cpp).
  Status Make();
  void* SystemGet() const;
  Status SystemSet(void* value) const;

  unsigned long key_ = 0;
  // Kept for the Windows side, whose slot clean-up callback needs it; POSIX hands it to the key.
  [[maybe_unused]] void (*destroy_)(void*);
  Status made_;
  // The values the system could not keep, by thread.
  mutable Mutex keptMutex_;
  mutable std::vector<std::pair<std::thread::id, void*>> kept_ QL_GUARDED_BY(keptMutex_);
  mutable std::atomic<bool> anyKept_{false};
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
    // Kept by the system or, when it refuses, by the slot: this thread's value either way.
    (void)core_.Set(fresh.get());
    return *fresh.release();
  }
  // Ok, or why the system gave no slot.
  const Status& status() const { return core_.status(); }

 private:
  ThreadSlotCore core_;
};

}  // namespace ql::platform
