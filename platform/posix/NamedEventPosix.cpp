// Named events as named semaphores, with the holders counted by flocks (see NamedEvent.h).
#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/NamedEvent.h"

namespace ql::platform {

namespace {

constexpr mode_t kMode = 0666;  // less the umask

int RetryFlock(int fd, int operation) {
  int r;
  do {
    r = ::flock(fd, operation);
  } while (r != 0 && errno == EINTR);
  return r;
}

// A semaphore name has one leading slash and no other.
std::string ObjectName(std::string_view name, std::string_view suffix) {
  std::string out = "/";
  for (char c : name) out += (c == '/') ? '_' : c;
  out += suffix;
  return out;
}

// The exclusive lock that serialises opening and closing. A last closer removes the guard's
// name while others may wait on the old object; a waiter that gets the lock checks that its
// object is still the one under the name and otherwise starts again.
int LockGuard(const std::string& guardName) {
  for (;;) {
    const int fd = ::shm_open(guardName.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, kMode);
    if (fd < 0) return -1;
    if (RetryFlock(fd, LOCK_EX) != 0) {
      ::close(fd);
      return -1;
    }
    const int check = ::shm_open(guardName.c_str(), O_RDONLY | O_CLOEXEC, 0);
    struct stat a {
    }, b{};
    const bool same = check >= 0 && ::fstat(fd, &a) == 0 && ::fstat(check, &b) == 0 &&
                      a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    if (check >= 0) ::close(check);
    if (same) return fd;
    ::close(fd);
  }
}

}  // namespace

struct NamedEvent::Impl {
  std::string semName, usersName, guardName;
  sem_t* sem = SEM_FAILED;
  int usersFd = -1;
  bool created = false;

  ~Impl() {
    if (sem == SEM_FAILED) {
      if (usersFd >= 0) ::close(usersFd);
      return;
    }
    const int guard = LockGuard(guardName);
    // No other holder left (in this process or another): the last one out removes the names.
    const bool last = guard >= 0 && RetryFlock(usersFd, LOCK_EX | LOCK_NB) == 0;
    ::sem_close(sem);
    if (last) {
      ::sem_unlink(semName.c_str());
      ::shm_unlink(usersName.c_str());
      ::shm_unlink(guardName.c_str());
    }
    ::close(usersFd);
    if (guard >= 0) ::close(guard);
  }
};

NamedEvent::NamedEvent(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NamedEvent::NamedEvent(NamedEvent&&) noexcept = default;
NamedEvent& NamedEvent::operator=(NamedEvent&&) noexcept = default;
NamedEvent::~NamedEvent() = default;

std::optional<NamedEvent> NamedEvent::CreateOrOpen(std::string_view name) {
  if (name.empty()) return std::nullopt;
  auto impl = std::make_unique<Impl>();
  impl->semName = ObjectName(name, "");
  impl->usersName = ObjectName(name, ".users");
  impl->guardName = ObjectName(name, ".guard");

  const int guard = LockGuard(impl->guardName);
  if (guard < 0) return std::nullopt;
  impl->usersFd = ::shm_open(impl->usersName.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, kMode);
  if (impl->usersFd >= 0) {
    if (RetryFlock(impl->usersFd, LOCK_EX | LOCK_NB) == 0) {
      // Nobody holds the event: whatever is under the name was left by a process that ended
      // without closing. Start afresh, signalled.
      ::sem_unlink(impl->semName.c_str());
      impl->sem = ::sem_open(impl->semName.c_str(), O_CREAT | O_EXCL, kMode, 1);
      impl->created = impl->sem != SEM_FAILED;
      if (impl->sem == SEM_FAILED && errno == EEXIST)  // someone else's, and we may not remove it
        impl->sem = ::sem_open(impl->semName.c_str(), 0);
    } else {
      impl->sem = ::sem_open(impl->semName.c_str(), O_CREAT, kMode, 1);
    }
    // Held for as long as this handle lives. Exclusive holders exist only under the guard,
    // which is ours, so this never waits.
    if (impl->sem != SEM_FAILED) RetryFlock(impl->usersFd, LOCK_SH);
  }
  ::close(guard);
  if (impl->sem == SEM_FAILED) return std::nullopt;
  return NamedEvent(std::move(impl));
}

bool NamedEvent::Created() const {
  return impl_->created;
}

bool NamedEvent::IsSignalled() const {
  int value = 0;
  return ::sem_getvalue(impl_->sem, &value) == 0 && value > 0;
}

void NamedEvent::Set() {
  if (!IsSignalled()) ::sem_post(impl_->sem);
}

void NamedEvent::Reset() {
  while (::sem_trywait(impl_->sem) == 0) {
  }
}

}  // namespace ql::platform
