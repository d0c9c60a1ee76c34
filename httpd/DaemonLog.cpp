#include "httpd/DaemonLog.h"

#include "httpd/HttpFormats.h"
#include "platform/Files.h"

namespace ql {

platform::Mutex LogLock;

void DaemonLog::AppendLocked(std::string_view line) {
  if (maxLines_ == 0) return;
  text_.append(line).append("\r\n");
  lengths_.push_back(line.size() + 2);
  std::size_t bytes = text_.size() - head_;
  while (!lengths_.empty() && (lengths_.size() > maxLines_ || bytes > maxBytes_)) {
    head_ += lengths_.front();
    bytes -= lengths_.front();
    lengths_.pop_front();
  }
  // Dropped lines are given back once they make up half the buffer.
  if (head_ > 0 && head_ >= text_.size() / 2) {
    text_.erase(0, head_);
    head_ = 0;
  }
}

void DaemonLog::Append(std::string_view line) {
  platform::MutexLock lock(LogLock);
  AppendLocked(line);
}

void DaemonLog::AppendNow(std::string_view text) {
  platform::MutexLock lock(LogLock);
  AppendLocked(FormatDaemonLogLine(platform::NowLocal(), text));
}

std::string DaemonLog::Text() const {
  platform::MutexLock lock(LogLock);
  return text_.substr(head_);
}

void AppendEventLine(const std::string& path, char kind, std::string_view source,
                     std::string_view uri, std::string_view message) {
  // A failing log file must never end its caller: every error stays in here.
  try {
    if (path.empty()) return;
    const std::string line = FormatEventLine(kind, platform::NowLocal(), source, uri, message);
    platform::MutexLock lock(LogLock);
    std::string folder = platform::ParentDirectory(path);
    // "C:" alone names the current folder of drive C, not its root.
    if (folder.size() == 2 && folder[1] == ':') folder += platform::PathSeparator();
    if (!folder.empty() && !platform::DirectoryExists(folder)) return;
    if (const auto size = platform::FileSize(path); size && *size >= kLogFileRotateSize)
      platform::RenameFile(path, path + ".1");
    platform::AppendToFile(path, line);
  } catch (...) {
  }
}

}  // namespace ql
