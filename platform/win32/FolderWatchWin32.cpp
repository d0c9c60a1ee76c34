// Folder watching with a change notification on the folder; an auto-reset event carries the
// wake-ups, so a Wake before the Wait is kept for it and several are one.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/FolderWatch.h"
#include "platform/win32/ErrorText.h"

namespace ql::platform {

namespace {

// Entries created, renamed or removed (files and folders), written, resized, or with changed
// attributes.
constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE |
                          FILE_NOTIFY_CHANGE_ATTRIBUTES;

// Re-arms after a change, many times over if changes keep the notification signalled, so that
// changes that arrive together are reported once. The bound keeps a folder that never rests
// from holding the waiter here.
constexpr int kMaxRearms = 1000;

// Whether the watched folder is still there to be opened. A folder removed while watched is
// only marked for removal until the last handle on it closes; opening it fails meanwhile.
// (Wine lets it be opened and fires no notification for it, so there the removal of the
// watched folder is not learnt while watching.)
bool IsFolder(const std::string& path) {
  const HANDLE h = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool folder = GetFileInformationByHandle(h, &info) &&
                      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  CloseHandle(h);
  return folder;
}

// What names a folder: its volume and file index.
struct Identity {
  DWORD volume = 0;
  DWORD indexHigh = 0;
  DWORD indexLow = 0;
  bool found = false;
  bool operator==(const Identity& o) const {
    return found == o.found && volume == o.volume && indexHigh == o.indexHigh &&
           indexLow == o.indexLow;
  }
};
Identity IdentityOf(const std::string& path) {
  const HANDLE h = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  BY_HANDLE_FILE_INFORMATION info{};
  Identity id;
  if (GetFileInformationByHandle(h, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow, true};
  CloseHandle(h);
  return id;
}

// The folder's last-write time: it changes whenever an entry is made, renamed or removed in it.
// 0 when it cannot be read.
std::int64_t FolderStamp(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<std::int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
         data.ftLastWriteTime.dwLowDateTime;
}

class ChangeHandle {
 public:
  ChangeHandle() = default;
  ChangeHandle(const ChangeHandle&) = delete;
  ChangeHandle& operator=(const ChangeHandle&) = delete;
  ~ChangeHandle() { Reset(); }
  void Reset(HANDLE h = INVALID_HANDLE_VALUE) {
    if (h_ != INVALID_HANDLE_VALUE) FindCloseChangeNotification(h_);
    h_ = h;
  }
  HANDLE Get() const { return h_; }
  bool Valid() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

}  // namespace

// Watch, Unwatch, Watching, Wait, Replaced and Settle belong to the owner's thread; Wake only
// sets the event, which lives as long as the object. Should the event not be made, Wake does
// nothing: waits still end on changes and time-outs. Pending, from any thread, looks at the
// notification: it counts itself in users around the look, and the owner closes a notification
// only once it is out of the shared slot and no look uses it.
struct FolderWatch::Impl {
  HANDLE wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ChangeHandle change;  // while watching
  std::string path;     // the watched folder, to tell a change from its going away
  Identity identity;    // what path named when the watch began
  std::atomic<HANDLE> shared{INVALID_HANDLE_VALUE};  // change's handle, for Pending
  std::atomic<int> users{0};
  std::atomic<bool> taking{false};  // a change was taken by Wait and not yet settled
  // The folder's stamp when the owner last settled, as it stood when its round began (taken):
  // a later stamp is a change that round may not have seen.
  std::atomic<std::int64_t> settledStamp{0};
  std::int64_t takenStamp = 0;  // the owner's thread only

  void Close() {
    shared.store(INVALID_HANDLE_VALUE);
    while (users.load() != 0) std::this_thread::yield();
    change.Reset();
    path.clear();
  }

  ~Impl() {
    if (wake != nullptr) CloseHandle(wake);
  }

  // After the notification fired: re-arms it until it stays quiet. False when the watch broke
  // or the folder is gone.
  bool Rearm() {
    for (int i = 0; i < kMaxRearms; ++i) {
      if (!FindNextChangeNotification(change.Get())) return false;
      if (WaitForSingleObject(change.Get(), 0) != WAIT_OBJECT_0) break;
    }
    return IsFolder(path);
  }
};

FolderWatch::FolderWatch() : impl_(std::make_unique<Impl>()) {}
FolderWatch::~FolderWatch() = default;

Status FolderWatch::Watch(const std::string& path) {
  impl_->Close();
  // A plain file is refused here as on every other system, not left to the notification.
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Win32Error(ERROR_DIRECTORY);
  }
  const HANDLE h = FindFirstChangeNotificationA(path.c_str(), FALSE, kFilter);
  if (h == INVALID_HANDLE_VALUE) return LastWin32Error();
  impl_->change.Reset(h);
  impl_->path = path;
  impl_->identity = IdentityOf(path);
  impl_->takenStamp = FolderStamp(path);
  impl_->settledStamp.store(impl_->takenStamp);
  impl_->shared.store(h);
  return Status::OK();
}

void FolderWatch::Unwatch() {
  impl_->Close();
  impl_->taking.store(false);
}

bool FolderWatch::Replaced() const {
  if (!impl_->change.Valid()) return false;
  return !(IdentityOf(impl_->path) == impl_->identity);
}

bool FolderWatch::Queued() const {
  Impl& impl = *impl_;
  impl.users.fetch_add(1);
  const HANDLE h = impl.shared.load();
  // Where a server process delivers the notification (Wine), it may answer a look before it has
  // read the system's note of a change made just before: the handle is looked at twice, and the
  // folder's stamp, which the file system sets in the same call that renames an entry into the
  // folder, is compared with the one the owner last settled. Each look costs about a
  // microsecond where the kernel keeps the notification.
  const auto signalled = [h] { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; };
  const bool ready =
      h != INVALID_HANDLE_VALUE &&
      (signalled() || signalled() || FolderStamp(impl.path) != impl.settledStamp.load());
  impl.users.fetch_sub(1);
  return ready;
}

bool FolderWatch::Pending() const {
  return Queued() || impl_->taking.load();
}

// The notification tells that something changed, not which entry, nor how.
bool FolderWatch::Whole(std::string_view) const {
  return false;
}

void FolderWatch::Settle() {
  impl_->settledStamp.store(impl_->takenStamp);
  impl_->taking.store(false);
}

bool FolderWatch::Watching() const {
  return impl_->change.Valid();
}

FolderWatch::Event FolderWatch::Wait(int timeoutMs) {
  HANDLE handles[2];
  DWORD count = 0;
  if (impl_->wake != nullptr) handles[count++] = impl_->wake;
  const DWORD changeIndex = count;
  if (impl_->change.Valid()) handles[count++] = impl_->change.Get();
  const DWORD wait = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
  if (count == 0) {
    Sleep(wait);
    return Event::kTimeout;
  }
  // The first signalled handle in the list wins: a wake-up comes before a change, which the
  // next Wait then reports.
  const DWORD r = WaitForMultipleObjects(count, handles, FALSE, wait);
  // Whatever ended the wait, the round that follows sees the folder as it stands from here on.
  if (impl_->change.Valid()) impl_->takenStamp = FolderStamp(impl_->path);
  if (r == WAIT_TIMEOUT) return Event::kTimeout;
  if (r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + count) {
    if (r - WAIT_OBJECT_0 < changeIndex) return Event::kWoken;
    // Taken before the notification is re-armed, so that Pending never sees neither.
    impl_->taking.store(true);
    if (impl_->Rearm()) return Event::kChanged;
  } else if (!impl_->change.Valid()) {
    return Event::kTimeout;  // the wait itself failed with nothing watched: nothing seen
  }
  impl_->Close();  // still taking where a change was taken: the owner settles
  return Event::kLost;
}

void FolderWatch::Wake() {
  if (impl_->wake != nullptr) SetEvent(impl_->wake);
}

}  // namespace ql::platform
