// Named system events: manual-reset events that every process of the machine (of the session on
// Windows) can open by name. Each object is one handle of its own; freeing it closes only that
// handle, and the event itself lives as long as any process holds a handle to it.
//
// Windows: CreateEventA (manual reset, created signalled); a name that exists already is opened.
//
// POSIX: a named semaphore (sem_open, mode 0666 less the umask) whose value above 0 means
// signalled. Because a named semaphore outlives its processes unless it is unlinked, the holders
// are counted the way the kernel can clean up after a crash: each handle holds a shared flock on
// a companion shared-memory object "<name>.users", and opening and closing are serialised by an
// exclusive flock on "<name>.guard". Whoever finds no other holder when opening (the users lock
// can be taken exclusively) is the creator: anything left under the name by a process that died
// is replaced by a fresh, signalled semaphore. Whoever finds no other holder when closing is the
// last one out and unlinks the semaphore and both companions. So no process unlinks an event
// that another still uses, and a process never closes another's handle.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

namespace ql::platform {

class NamedEvent {
 public:
  // Creates the event, signalled, or opens it when it exists already. Nothing when neither
  // works (the name is unusable, or access is denied).
  static std::optional<NamedEvent> CreateOrOpen(std::string_view name);

  NamedEvent(NamedEvent&&) noexcept;
  NamedEvent& operator=(NamedEvent&&) noexcept;
  ~NamedEvent();

  // True when this handle created the event, false when it opened an existing one.
  bool Created() const;

  void Set();
  void Reset();
  bool IsSignalled() const;

  struct Impl;

 private:
  explicit NamedEvent(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ql::platform
