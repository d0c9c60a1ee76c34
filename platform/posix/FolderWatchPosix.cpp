// Folder watching with inotify; an eventfd carries the wake-ups. One inotify instance per
// watch, so that nothing queued for an earlier folder is reported for the next one. The same
// instance watches the parent folder for entries of the watched folder's name, so that a folder
// replaced under its name (a switched symlink, another folder renamed in) is learnt at once.
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "platform/FolderWatch.h"
#include "platform/Mutex.h"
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
// In the parent folder: an entry made, renamed or removed under the watched folder's name.
constexpr uint32_t kParentEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;
// An entry whose writer is done with it: renamed in whole, or closed after writing.
constexpr uint32_t kWholeEvents = IN_MOVED_TO | IN_CLOSE_WRITE;
// An entry written to, made, or gone: not known to be whole (a change of attributes, such as a
// stamp set after the copy, leaves it as it was).
constexpr uint32_t kUnwholeEvents = IN_CREATE | IN_MODIFY | IN_MOVED_FROM | IN_DELETE;

// What names a folder: its device and inode, through symlinks.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool found = false;
  bool operator==(const Identity& o) const {
    return found == o.found && dev == o.dev && ino == o.ino;
  }
};
Identity IdentityOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return {st.st_dev, st.st_ino, true};
}

std::string ParentOf(const std::string& path, std::string& leaf) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const std::size_t slash = p.rfind('/');
  if (slash == std::string::npos) {
    leaf = p;
    return ".";
  }
  leaf = p.substr(slash + 1);
  return slash == 0 ? "/" : p.substr(0, slash);
}

constexpr int kMaxReads = 64;  // of a full buffer each, in one Wait

enum class Drained { kNothing, kChanged, kLost };

}  // namespace

// Watch, Unwatch, Watching, Wait, Replaced and Settle belong to the owner's thread; Wake only
// writes to the eventfd, which lives as long as the object. Should the eventfd not be made (out
// of descriptors), poll skips it and Wake does nothing: waits still end on changes and
// time-outs. Pending, from any thread, polls the inotify descriptor: it counts itself in users
// around the poll, and the owner closes a descriptor only once it is out of the shared slot
// and no poll uses it.
struct FolderWatch::Impl {
  Fd wake{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
  Fd notify;                        // the inotify instance while watching
  std::atomic<int> shared{-1};      // notify's descriptor, for Pending
  std::atomic<int> users{0};        // Pending calls between taking shared and their poll's end
  std::atomic<bool> taking{false};  // a change was taken by Wait and not yet settled
  int parentWd = -1;
  // The entries whose last change taken was kWholeEvents. Written by Drain on the owner's
  // thread, read by Whole from any; each access takes wholeMutex. It holds names of entries in
  // the folder only, so it is as large as the folder at most.
  mutable Mutex wholeMutex;
  std::set<std::string, std::less<>> whole QL_GUARDED_BY(wholeMutex);
  std::string leaf;   // the watched folder's name in its parent
  std::string path;   // the watched folder
  Identity identity;  // what path named when the watch began

  void Close() {
    shared.store(-1);
    while (users.load() != 0) std::this_thread::yield();
    notify.Reset();
    parentWd = -1;
    MutexLock lock(wholeMutex);
    whole.clear();
  }

  void NoteEntry(const inotify_event& event) {
    if (event.len == 0) return;
    const std::string name(event.name, ::strnlen(event.name, event.len));
    MutexLock lock(wholeMutex);
    if ((event.mask & kUnwholeEvents) != 0) whole.erase(name);
    if ((event.mask & kWholeEvents) != 0) whole.insert(name);
  }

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
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (parentWd >= 0 && event->wd == parentWd) {
          // Only the watched folder's own name matters there: it was replaced or removed.
          if ((event->mask & kGoneEvents) != 0) return Drained::kLost;
          if (event->len > 0 && std::strncmp(event->name, leaf.c_str(), event->len) == 0 &&
              std::strlen(event->name) == leaf.size())
            return Drained::kLost;
          continue;
        }
        if ((event->mask & kGoneEvents) != 0) return Drained::kLost;
        if ((event->mask & IN_Q_OVERFLOW) != 0) {
          // Events were lost: no entry is known to be whole any more.
          MutexLock lock(wholeMutex);
          whole.clear();
        }
        NoteEntry(*event);
        result = Drained::kChanged;  // entry events and IN_Q_OVERFLOW alike
      }
    }
    return result;
  }
};

FolderWatch::FolderWatch() : impl_(std::make_unique<Impl>()) {}
FolderWatch::~FolderWatch() = default;

Status FolderWatch::Watch(const std::string& path) {
  impl_->Close();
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
  // The parent too, where it can be watched; without it a replaced folder is still found by
  // Replaced.
  std::string leaf;
  const std::string parent = ParentOf(path, leaf);
  impl_->parentWd = ::inotify_add_watch(notify.Get(), parent.c_str(), kParentEvents | IN_ONLYDIR);
  impl_->leaf = leaf;
  impl_->path = path;
  impl_->identity = IdentityOf(path);
  impl_->notify.Reset(notify.Release());
  impl_->shared.store(impl_->notify.Get());
  return Status::OK();
}

void FolderWatch::Unwatch() {
  impl_->Close();
  impl_->taking.store(false);
}

bool FolderWatch::Replaced() const {
  if (!impl_->notify.Valid()) return false;
  return !(IdentityOf(impl_->path) == impl_->identity);
}

bool FolderWatch::Queued() const {
  Impl& impl = *impl_;
  impl.users.fetch_add(1);
  const int fd = impl.shared.load();
  bool ready = false;
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    ready = ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
  }
  impl.users.fetch_sub(1);
  return ready;
}

bool FolderWatch::Pending() const {
  return Queued() || impl_->taking.load();
}

bool FolderWatch::Whole(std::string_view name) const {
  MutexLock lock(impl_->wholeMutex);
  return impl_->whole.find(name) != impl_->whole.end();
}

void FolderWatch::Settle() {
  impl_->taking.store(false);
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
      // Taken before the events leave the queue, so that Pending never sees neither.
      impl_->taking.store(true);
      switch (impl_->Drain()) {
        case Drained::kChanged:
          return Event::kChanged;
        case Drained::kLost:
          impl_->Close();  // still taking: the owner settles once it has looked again
          return Event::kLost;
        case Drained::kNothing:
          impl_->taking.store(false);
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
