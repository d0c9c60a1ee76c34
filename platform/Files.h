// Files and folders, in the native path syntax. Paths are 8-bit text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Status.h"

namespace ql::platform {

// The native path separator: '\\' on Windows, '/' on POSIX.
char PathSeparator();

// Whether c ends a folder's name in a path: '/' or '\\', on either system (a folder given as
// "C:/lists/" or "/srv/ql\\" already ends in one).
constexpr bool IsPathSeparator(char c) {
  return c == '/' || c == '\\';
}

// The folder path ready for a name to be appended: as it is when it ends in a separator (or is
// empty), else with the native separator added.
std::string WithTrailingSeparator(std::string folder);

// The path without the one separator it ends in, if it ends in one.
std::string WithoutTrailingSeparator(std::string path);

// A relative path written with backslashes ("Includes\\Cookies.wql") in native syntax.
std::string NativePath(std::string_view path);

// True when a regular file (not a folder) exists at path.
bool FileExists(const std::string& path);
bool DirectoryExists(const std::string& path);

std::optional<std::uint64_t> FileSize(const std::string& path);

// Existence, modification stamp, change stamp, size and identity in one look-up. The stamp is
// the modification time in UTC at the system's full resolution, in units of kStampTicksPerSecond
// (POSIX: nanoseconds since 1970; Windows: 100-nanosecond ticks since 1601), so stamps compare
// as times across clock changes; StampToLocal turns one into a local date-time. A writer may set
// the modification time to anything (a copy that keeps times, a sync tool); the change stamp
// (POSIX: ctime; Windows: the change time) is set by the system to the time of every change of
// the file's content or metadata and cannot be set back, so it tells a change that keeps the
// modification time. The identity (device and inode; volume and file index, and on Windows the
// creation time) tells a file replaced by another of the same name.
struct FileStatus {
  bool isFile = false;                // a regular file (not a folder) exists at the path
  std::optional<std::int64_t> stamp;  // may be missing even for a file
  std::optional<std::int64_t> changed;  // the change stamp, in the same units; may be missing
  std::uint64_t size = 0;
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  std::int64_t created = 0;  // Windows: the creation time; POSIX: 0
  // Whether both looks saw the same file unchanged: any difference in stamp, change stamp,
  // size or identity counts.
  bool SameFileAs(const FileStatus& o) const {
    return isFile == o.isFile && stamp == o.stamp && changed == o.changed && size == o.size &&
           volume == o.volume && index == o.index && created == o.created;
  }
  // The latest of the two stamps: when the file last changed by what the system can tell.
  std::optional<std::int64_t> LastChange() const {
    if (stamp && changed) return *stamp > *changed ? stamp : changed;
    return stamp ? stamp : changed;
  }
};
FileStatus QueryFileStatus(const std::string& path);
std::optional<double> StampToLocal(std::int64_t stamp);

extern const std::int64_t kStampTicksPerSecond;
// The current UTC time in stamp units.
std::int64_t NowStamp();

// The whole content of a file; nothing when it cannot be opened or read, with the system's
// reason in *status when status is given.
std::optional<std::string> ReadWholeFile(const std::string& path, Status* status = nullptr);

// Writes (replacing) or appends bytes; the system's reason on any failure. Never throws.
Status WriteWholeFile(const std::string& path, std::string_view bytes);
Status AppendToFile(const std::string& path, std::string_view bytes);

// Renames, replacing the target if it exists.
Status RenameFile(const std::string& from, const std::string& to);
Status RemoveFile(const std::string& path);
// Creates a folder and its missing parents; ok when it exists afterwards.
Status CreateDirectories(const std::string& path);

// The folder part of a path, without its trailing separator ("" when there is none).
std::string ParentDirectory(std::string_view path);

// Full path of the running program file, and its folder ending in a separator.
std::string ProgramPath();
std::string ProgramDirectory();

// Writes a whole file so that an interrupted run leaves the old file whole: the bytes go to a
// temporary file in the target's folder, which is flushed to disk and then renamed over the
// target. Until Commit the target is untouched; an uncommitted or failed writer removes its
// temporary file. The replacement keeps the owner, group and mode (POSIX) or the security and
// attributes (Windows) of the file it replaces, where the process may give them; a new file gets
// the system's usual creation mode (the umask applies; it is never changed). Only a regular file
// is replaced: a symlink is followed and the file it names is replaced beside itself; a device,
// a FIFO or standard output (/dev/stdout, NUL) is opened and written directly. One writer
// belongs to one thread. Never throws.
class AtomicFileWriter {
 public:
  explicit AtomicFileWriter(std::string path);
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  // False once anything failed (also when the temporary file could not be made).
  bool Ok() const { return ok_; }
  bool Write(std::string_view bytes);
  // Flushes, closes and renames over the target; the reason (target untouched) on any failure,
  // also one met before.
  Status Commit();

 private:
  void Discard();
  std::string path_;
  std::string tempPath_;
  std::intptr_t handle_ = -1;  // the open temporary file: a descriptor, or a HANDLE on Windows
  bool ok_ = false;
  bool direct_ = false;  // the target itself is open (not a regular file): nothing to rename
  std::string failure_;  // the system's words for the first failure
};

// The whole of bytes through an AtomicFileWriter; the reason on any failure, the target as it
// was.
Status WriteFileAtomically(const std::string& path, std::string_view bytes);

}  // namespace ql::platform
