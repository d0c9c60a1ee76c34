#include "httpd/DaemonLog.h"

#include "httpd/HttpFormats.h"
#include "platform/Files.h"

namespace ql {

platform::Mutex LogLock;

void DaemonLog::AppendLocked(std::string_view line) {
  if (maxLines_ == 0) return;
  open_.append(line).append("\r\n");
  lengths_.push_back(line.size() + 2);
  bytes_ += line.size() + 2;
  // Lines never straddle chunks: a chunk is sealed after the line that filled it.
  if (open_.size() >= kChunkBytes) {
    sealed_.push_back(std::make_shared<const std::string>(std::move(open_)));
    open_.clear();
  }
  while (!lengths_.empty() && (lengths_.size() > maxLines_ || bytes_ > maxBytes_)) {
    head_ += lengths_.front();
    bytes_ -= lengths_.front();
    lengths_.pop_front();
    // A sealed chunk whose lines are all gone is dropped (readers may still hold it).
    if (!sealed_.empty() && head_ >= sealed_.front()->size()) {
      head_ -= sealed_.front()->size();
      sealed_.pop_front();
    }
  }
  // Dropped lines of the open chunk are given back once they make up half of it.
  if (sealed_.empty() && head_ > 0 && head_ >= open_.size() / 2) {
    open_.erase(0, head_);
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

std::shared_ptr<const DaemonLogSnapshot> DaemonLog::Snapshot() const {
  auto snap = std::make_shared<DaemonLogSnapshot>();
  platform::MutexLock lock(LogLock);
  snap->chunks.assign(sealed_.begin(), sealed_.end());
  snap->head = head_;
  snap->tail = sealed_.empty() ? open_.substr(head_) : open_;
  if (sealed_.empty()) snap->head = 0;
  return snap;
}

std::string DaemonLog::Text() const {
  return Snapshot()->Text();
}

std::vector<std::string_view> DaemonLogSnapshot::Pieces() const {
  std::vector<std::string_view> pieces;
  pieces.reserve(chunks.size() + 1);
  for (std::size_t i = 0; i < chunks.size(); ++i)
    pieces.push_back(std::string_view(*chunks[i]).substr(i == 0 ? head : 0));
  if (!tail.empty()) pieces.push_back(tail);
  return pieces;
}

std::size_t DaemonLogSnapshot::Size() const {
  std::size_t n = 0;
  for (std::string_view p : Pieces()) n += p.size();
  return n;
}

std::string DaemonLogSnapshot::Text() const {
  std::string text;
  text.reserve(Size());
  for (std::string_view p : Pieces()) text += p;
  return text;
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
      (void)platform::RenameFile(path, path + ".1");
    (void)platform::AppendToFile(path, line);
  } catch (const std::exception&) {  // a log line that cannot be written is not written
  }
}

}  // namespace ql
