#include <windows.h>

#include <cstdlib>
#include <memory>

#include "platform/ThreadSlot.h"

namespace ql::platform {

namespace {

// The fiber-local value: the thread's object and how to destroy it, since the system's callback
// takes one pointer only.
struct Box {
  void (*destroy)(void*);
  void* value;
};

void WINAPI DestroyBox(void* p) {
  if (p == nullptr) return;
  std::unique_ptr<Box> box(static_cast<Box*>(p));
  if (box->value) box->destroy(box->value);
}

}  // namespace

ThreadSlotCore::ThreadSlotCore(void (*destroy)(void*)) : destroy_(destroy) {
  const DWORD index = FlsAlloc(DestroyBox);
  if (index == FLS_OUT_OF_INDEXES) std::abort();
  key_ = index;
}

void* ThreadSlotCore::Get() const {
  const auto* box = static_cast<const Box*>(FlsGetValue(static_cast<DWORD>(key_)));
  return box ? box->value : nullptr;
}

void ThreadSlotCore::Set(void* value) const {
  auto box = std::make_unique<Box>(Box{destroy_, value});
  if (!FlsSetValue(static_cast<DWORD>(key_), box.get())) std::abort();
  box.release();
}

}  // namespace ql::platform
