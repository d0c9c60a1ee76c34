#include <windows.h>

#include <memory>

#include "platform/ThreadSlot.h"
#include "platform/win32/ErrorText.h"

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

Status ThreadSlotCore::Make() {
  const DWORD index = FlsAlloc(DestroyBox);
  if (index == FLS_OUT_OF_INDEXES) return LastWin32Error();
  key_ = index;
  return Status::OK();
}

void* ThreadSlotCore::SystemGet() const {
  const auto* box = static_cast<const Box*>(FlsGetValue(static_cast<DWORD>(key_)));
  return box ? box->value : nullptr;
}

Status ThreadSlotCore::SystemSet(void* value) const {
  auto box = std::make_unique<Box>(Box{destroy_, value});
  if (!FlsSetValue(static_cast<DWORD>(key_), box.get())) return LastWin32Error();
  box.release();
  return Status::OK();
}

}  // namespace ql::platform
