// The HTTP daemon's two logs: the in-memory daemon log that "/log" answers with, and the event
// log file that the listener appends its own notices to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Mutex.h"

namespace ql {

// The lock of the daemon log and the log file. Held for one append or one copy at a time;
// nothing else is done while it is held (no I/O to a peer).
extern platform::Mutex LogLock;

// What "/log" sends: the daemon log as it stood, in pieces that are shared with the log and with
// every other reader of it, so that a reader that is slow to take its answer holds no copy of its
// own beyond the newest few kilobytes.
struct DaemonLogSnapshot {
  std::vector<std::shared_ptr<const std::string>> chunks;  // sealed chunks, oldest first
  std::size_t head = 0;  // where the oldest kept line starts in the first piece
  std::string tail;      // the lines after the sealed chunks

  // The pieces in order, as views into the above (valid while the snapshot lives).
  std::vector<std::string_view> Pieces() const;
  std::size_t Size() const;
  std::string Text() const;
};

// The in-memory daemon log, shared by a listener and its connection threads. Bounded in lines
// and in bytes (each line counted with its CR LF); the oldest lines go first.
// Owner and rule: every access takes LogLock; lines are appended in the order the calls take
// the lock, each stamped with the time it was appended. Lines go into an open chunk; a full chunk
// is sealed (immutable from then on) and shared with the snapshots that readers take, so a
// snapshot costs the open chunk's copy and a pointer per sealed chunk, and a sealed chunk lives
// until both the log and the last reader have dropped it.
class DaemonLog {
 public:
  static constexpr std::size_t kDefaultMaxBytes = 16 * 1024 * 1024;
  // The size at which the open chunk is sealed.
  static constexpr std::size_t kChunkBytes = 64 * 1024;

  explicit DaemonLog(std::size_t maxLines, std::size_t maxBytes = kDefaultMaxBytes)
      : maxLines_(maxLines), maxBytes_(maxBytes) {}
  // Appends a line as it stands.
  void Append(std::string_view line);
  // Appends "[now] text", the time taken under the lock, so that stamps never go backwards.
  void AppendNow(std::string_view text);
  // The log as it stands, every line followed by CR LF, shared as described above; taken under
  // the lock, sent by the caller after it.
  std::shared_ptr<const DaemonLogSnapshot> Snapshot() const;
  // The same as one string (a copy of its own).
  std::string Text() const;

 private:
  void AppendLocked(std::string_view line) QL_REQUIRES(LogLock);

  const std::size_t maxLines_;
  const std::size_t maxBytes_;
  std::deque<std::shared_ptr<const std::string>> sealed_ QL_GUARDED_BY(LogLock);
  std::string open_ QL_GUARDED_BY(LogLock);  // the newest lines, after the sealed chunks
  // Start of the oldest line kept, in the first sealed chunk (in open_ when there is none).
  std::size_t head_ QL_GUARDED_BY(LogLock) = 0;
  std::size_t bytes_ QL_GUARDED_BY(LogLock) = 0;            // kept, CR LFs included
  std::deque<std::size_t> lengths_ QL_GUARDED_BY(LogLock);  // each kept line's, CR LF included
};

// The size at which the event log file is moved aside to "<name>.1".
inline constexpr std::uint64_t kLogFileRotateSize = 16ull * 1024 * 1024;

// Appends one event line (FormatEventLine of now) to the log file at path, under LogLock. Nothing
// happens when path is empty or its folder does not exist; the file is moved to "<path>.1" first
// when it has reached kLogFileRotateSize. Errors are absorbed.
void AppendEventLine(const std::string& path, char kind, std::string_view source,
                     std::string_view uri, std::string_view message);

}  // namespace ql
