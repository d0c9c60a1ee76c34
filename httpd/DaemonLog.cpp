#include "httpd/DaemonLog.h"

#include "httpd/HttpFormats.h"
#include "platform/Files.h"

namespace ql {

std::mutex LogLock;

void TDaemonLog::AppendLocked(std::string_view line) {
  if (FMaxLines == 0) return;
  FText.append(line).append("\r\n");
  FLengths.push_back(line.size() + 2);
  std::size_t bytes = FText.size() - FHead;
  while (!FLengths.empty() && (FLengths.size() > FMaxLines || bytes > FMaxBytes)) {
    FHead += FLengths.front();
    bytes -= FLengths.front();
    FLengths.pop_front();
  }
  // Dropped lines are given back once they make up half the buffer.
  if (FHead > 0 && FHead >= FText.size() / 2) {
    FText.erase(0, FHead);
    FHead = 0;
  }
}

void TDaemonLog::Append(std::string_view line) {
  std::lock_guard lock(LogLock);
  AppendLocked(line);
}

void TDaemonLog::AppendNow(std::string_view text) {
  std::lock_guard lock(LogLock);
  AppendLocked(FormatDaemonLogLine(platform::NowLocal(), text));
}

std::string TDaemonLog::Text() const {
  std::lock_guard lock(LogLock);
  return FText.substr(FHead);
}

void AppendEventLine(const std::string& path, char kind, std::string_view source,
                     std::string_view uri, std::string_view message) {
  // A failing log file must never end its caller: every error stays in here.
  try {
    if (path.empty()) return;
    const std::string line = FormatEventLine(kind, platform::NowLocal(), source, uri, message);
    std::lock_guard lock(LogLock);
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
