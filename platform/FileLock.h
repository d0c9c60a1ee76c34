// An exclusive lock between processes, on a lock file: held while the object lives, let go when
// it goes or when the process ends, however it ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Status.h"

namespace ql::platform {

class FileLock {
 public:
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Creates the lock file if need be and takes the lock without waiting. Nothing, with *status
  // failed: of the busy kind when another holder has it, of another kind when the file cannot
  // be made or opened.
  static std::unique_ptr<FileLock> TryAcquire(const std::string& path, Status* status);

 private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;  // a descriptor, or a HANDLE on Windows
};

}  // namespace ql::platform
