#include <windows.h>

#include <string>

#include "platform/NamedEvent.h"

namespace ql::platform {

struct NamedEvent::Impl {
  HANDLE handle = nullptr;
  bool created = false;
  ~Impl() {
    if (handle != nullptr) CloseHandle(handle);
  }
};

NamedEvent::NamedEvent(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NamedEvent::NamedEvent(NamedEvent&&) noexcept = default;
NamedEvent& NamedEvent::operator=(NamedEvent&&) noexcept = default;
NamedEvent::~NamedEvent() = default;

std::optional<NamedEvent> NamedEvent::CreateOrOpen(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const std::string text(name);
  auto impl = std::make_unique<Impl>();
  // Manual reset, created signalled; an existing event of that name is opened instead.
  impl->handle = CreateEventA(nullptr, TRUE, TRUE, text.c_str());
  if (impl->handle == nullptr) return std::nullopt;
  impl->created = GetLastError() != ERROR_ALREADY_EXISTS;
  return NamedEvent(std::move(impl));
}

bool NamedEvent::Created() const {
  return impl_->created;
}

void NamedEvent::Set() {
  SetEvent(impl_->handle);
}

void NamedEvent::Reset() {
  ResetEvent(impl_->handle);
}

bool NamedEvent::IsSignalled() const {
  return WaitForSingleObject(impl_->handle, 0) == WAIT_OBJECT_0;
}

}  // namespace ql::platform
