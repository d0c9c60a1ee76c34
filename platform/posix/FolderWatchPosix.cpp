// Folder watching with inotify; an eventfd carries the wake-ups. One inotify instance per
// watch, so that nothing queued for an earlier folder is reported for the next one.
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/FolderWatch.h"
#include "platform/posix/PosixError.h"

namespace ql::platform {

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int Get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  bool Valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Entries created, written, renamed in or out, removed, or with changed attributes; and the
// folder itself going away. IN_UNMOUNT, IN_IGNORED and IN_Q_OVERFLOW come without asking.
constexpr uint32_t kEntryEvents =
    IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB;
constexpr uint32_t kGoneEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

constexpr int kMaxReads = 64;  // of a full buffer each, in one Wait

enum class Drained { kNothing, kChanged, kLost };

}  // namespace

// Watch, Unwatch, Watching and Wait belong to the owner's thread; Wake only writes to the
// eventfd, which lives as long as the object. Should the eventfd not be made (out of
// descriptors), poll skips it and Wake does nothing: waits still end on changes and time-outs.
struct FolderWatch::Impl {
  Fd wake{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
  Fd notify;  // the inotify instance while watching

  // Reads every event queued so far. Lost wins over changed: after it nothing more comes. The
  // bound keeps a folder that never rests from holding the waiter here.
  Drained Drain() {
    alignas(inotify_event) char buffer[16 * 1024];
    Drained result = Drained::kNothing;
    for (int reads = 0; reads < kMaxReads; ++reads) {
      const ssize_t n = ::read(notify.Get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // EAGAIN: all read. Anything else means the instance itself broke.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Drained::kLost;
        return result;
      }
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & kGoneEvents) != 0) return Drained::kLost;
        result = Drained::kChanged;  // entry events and IN_Q_OVERFLOW alike
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return result;
  }
};

FolderWatch::FolderWatch() : impl_(std::make_unique<Impl>()) {}
FolderWatch::~FolderWatch() = default;

Status FolderWatch::Watch(const std::string& path) {
  Unwatch();
  Fd notify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!notify.Valid()) return PosixError(errno);
  if (::inotify_add_watch(notify.Get(), path.c_str(), kEntryEvents | kGoneEvents | IN_ONLYDIR) <
      0) {
    const int code = errno;
    if (code == ENOSPC) {
      return Status::Error(ErrnoText(code) + " (the system's limit of folder watches is reached)",
                           code);
    }
    return PosixError(code);
  }
  impl_->notify.Reset(notify.Release());
  return Status::Ok();
}

void FolderWatch::Unwatch() {
  impl_->notify.Reset();
}

bool FolderWatch::Watching() const {
  return impl_->notify.Valid();
}

FolderWatch::Event FolderWatch::Wait(int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    int wait = -1;
    if (timeoutMs >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    pollfd fds[2] = {{impl_->wake.Get(), POLLIN, 0}, {impl_->notify.Get(), POLLIN, 0}};
    const nfds_t count = impl_->notify.Valid() ? 2 : 1;
    const int ready = ::poll(fds, count, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Event::kTimeout;  // poll itself failed: nothing better to say than "nothing seen"
    }
    if ((fds[0].revents & POLLIN) != 0) {
      uint64_t value = 0;
      while (::read(impl_->wake.Get(), &value, sizeof value) < 0 && errno == EINTR) {
      }
      return Event::kWoken;
    }
    if (count == 2 && fds[1].revents != 0) {
      switch (impl_->Drain()) {
        case Drained::kChanged:
          return Event::kChanged;
        case Drained::kLost:
          Unwatch();
          return Event::kLost;
        case Drained::kNothing:
          break;
      }
    }
    if (ready == 0 && wait == 0) return Event::kTimeout;
    if (timeoutMs >= 0 && Clock::now() >= deadline) return Event::kTimeout;
  }
}

void FolderWatch::Wake() {
  const uint64_t one = 1;
  while (::write(impl_->wake.Get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace ql::platform
