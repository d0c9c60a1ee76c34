#include "platform/posix/CounterFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace ql::platform::store {

namespace {

// Whether the open file is whole and of the store storeId.
bool CounterFileIsCurrent(int fd, std::string_view storeId) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < kCounterFileSize)
    return false;
  CounterFileHeader h{};
  if (::pread(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) return false;
  return std::memcmp(h.magic, kCounterMagic, sizeof h.magic) == 0 && h.slots == kCounterSlots &&
         storeId.size() == kStoreIdSize &&
         std::memcmp(h.storeId, storeId.data(), kStoreIdSize) == 0;
}

// Hands the attached counts of a file of the first layout to fold.
void FoldFirstLayout(int fd, const FoldV1& fold) {
  CounterFileHeader h{};
  if (::pread(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h) ||
      std::memcmp(h.magic, kCounterMagicV1, sizeof h.magic) != 0 || h.slots != kCounterSlots)
    return;
  std::vector<CounterSlotV1> slots(kCounterSlots);
  const auto bytes = static_cast<ssize_t>(slots.size() * sizeof(CounterSlotV1));
  if (::pread(fd, slots.data(), static_cast<std::size_t>(bytes), sizeof h) != bytes) return;
  for (const CounterSlotV1& s : slots) {
    if (s.state != kSlotReady) break;
    if (s.attached == 1 && s.nameLength <= kCounterNameMax)
      fold(s.keyId, std::string_view(s.name, s.nameLength), s.count);
  }
}

// Gives the file the store file's owner, group and mode where they differ in owner or group
// (a tool run as root made it), or always when made; where this process may.
void MatchStoreOwner(int fd, const std::string& storePath, bool made) {
  struct stat store {};
  struct stat own {};
  if (::stat(storePath.c_str(), &store) != 0 || ::fstat(fd, &own) != 0) return;
  const bool otherOwner = own.st_uid != store.st_uid || own.st_gid != store.st_gid;
  if (otherOwner) (void)::fchown(fd, store.st_uid, store.st_gid);
  if (otherOwner || made) (void)::fchmod(fd, store.st_mode & 0666);
}

// Makes the file anew for the store: the store file's owner, group and mode, its space
// allocated, every slot free, the store's identity in the header.
bool MakeCounterFile(int fd, const std::string& storePath, std::string_view storeId,
                     std::string* problem) {
  MatchStoreOwner(fd, storePath, true);
  // Never shortened: a process of another store may still have the file mapped, and must find
  // free slots there, not a fault. Allocated, not sparse: a full disk shows here, not as a fault when a mapped page is first
  // written. Where the file system cannot allocate ahead, the zeros below are written instead.
  const int allocated = ::posix_fallocate(fd, 0, static_cast<off_t>(kCounterFileSize));
  if (allocated != 0 && allocated != EOPNOTSUPP && allocated != EINVAL) {
    *problem = std::strerror(allocated);
    return false;
  }
  std::vector<char> image(kCounterFileSize, 0);
  CounterFileHeader h{};
  std::memcpy(h.magic, kCounterMagic, sizeof h.magic);
  h.slots = kCounterSlots;
  std::memcpy(h.storeId, storeId.data(), std::min(storeId.size(), kStoreIdSize));
  std::memcpy(image.data(), &h, sizeof h);
  std::size_t done = 0;
  while (done < image.size()) {
    const ssize_t n = ::pwrite(fd, image.data() + done, image.size() - done,
                               static_cast<off_t>(done));
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The open file made ready for the store storeId (under the file lock, inside a write
// transaction of the store): kept when it is current, else made anew, after the counts of a
// file of the first layout went to fold.
bool PrepareCounterFile(int fd, const std::string& storePath, std::string_view storeId,
                        const FoldV1& fold, std::string* problem) {
  if (storeId.size() != kStoreIdSize) {
    *problem = "the store has no identity";
    return false;
  }
  if (CounterFileIsCurrent(fd, storeId)) {
    MatchStoreOwner(fd, storePath, false);
    return true;
  }
  FoldFirstLayout(fd, fold);
  return MakeCounterFile(fd, storePath, storeId, problem);
}

}  // namespace

std::unique_ptr<CounterFile> CounterFile::Open(const std::string& path, const std::string& storePath,
                                          std::string_view storeId, bool readOnly,
                                          const FoldV1& fold, std::string* reason) {
  const int fd = ::open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR | O_CREAT) | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (reason) *reason = path + ": " + std::strerror(errno);
    return nullptr;
  }
  void* map = MAP_FAILED;
  // One process at a time makes or resets the file; the others wait for it on the file lock.
  if (::flock(fd, readOnly ? LOCK_SH : LOCK_EX) == 0) {
    std::string problem;
    if (readOnly ? CounterFileIsCurrent(fd, storeId)
                 : PrepareCounterFile(fd, storePath, storeId, fold, &problem))
      map = ::mmap(nullptr, kCounterFileSize, PROT_READ | (readOnly ? 0 : PROT_WRITE),
                   MAP_SHARED, fd, 0);
    if (map == MAP_FAILED && reason)
      *reason = path + ": " + (problem.empty() ? std::string(std::strerror(errno)) : problem);
    ::flock(fd, LOCK_UN);
  } else if (reason) {
    *reason = path + ": " + std::strerror(errno);
  }
  ::close(fd);  // the mapping stays
  if (map == MAP_FAILED) return nullptr;
  return std::unique_ptr<CounterFile>(new CounterFile(map, kCounterFileSize));
}

CounterFile::~CounterFile() {
  ::munmap(map_, size_);
}

}  // namespace ql::platform::store
