// The HTTP daemon's two logs: the in-memory daemon log that "/log" answers with, and the event
// log file that the listener appends its own notices to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "platform/Mutex.h"

namespace ql {

// The lock of the daemon log and the log file. Held for one append or one copy at a time;
// nothing else is done while it is held (no I/O to a peer).
extern platform::Mutex LogLock;

// The in-memory daemon log, shared by a listener and its connection threads. Bounded in lines
// and in bytes (each line counted with its CR LF); the oldest lines go first.
// Owner and rule: every access takes LogLock; lines are appended in the order the calls take
// the lock, each stamped with the time it was appended.
class DaemonLog {
 public:
  static constexpr std::size_t kDefaultMaxBytes = 16 * 1024 * 1024;

  explicit DaemonLog(std::size_t maxLines, std::size_t maxBytes = kDefaultMaxBytes)
      : maxLines_(maxLines), maxBytes_(maxBytes) {}
  // Appends a line as it stands.
  void Append(std::string_view line);
  // Appends "[now] text", the time taken under the lock, so that stamps never go backwards.
  void AppendNow(std::string_view text);
  // A copy of the whole log, every line followed by CR LF. The copy is made under the lock and
  // is the caller's; sending it holds up nobody.
  std::string Text() const;

 private:
  void AppendLocked(std::string_view line) QL_REQUIRES(LogLock);

  const std::size_t maxLines_;
  const std::size_t maxBytes_;
  std::string text_ QL_GUARDED_BY(LogLock);      // the lines with their CR LF, from head_ on
  std::size_t head_ QL_GUARDED_BY(LogLock) = 0;  // start of the oldest line kept in text_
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
