#include "crypto/MemoryStream.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ql {

void MemoryStream::SetSize(std::int64_t size) {
  bytes_.resize(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)), '\0');
  position_ = std::min(position_, Size());
}

std::int64_t MemoryStream::Read(void* buffer, std::int64_t count) {
  if (count <= 0 || position_ >= Size()) return 0;
  const std::int64_t n = std::min(count, Size() - position_);
  std::memcpy(buffer, bytes_.data() + position_, static_cast<std::size_t>(n));
  position_ += n;
  return n;
}

std::int64_t MemoryStream::Write(const void* buffer, std::int64_t count) {
  if (count <= 0) return 0;
  const std::int64_t end = position_ + count;
  if (end > Size()) bytes_.resize(static_cast<std::size_t>(end), '\0');
  std::memcpy(bytes_.data() + position_, buffer, static_cast<std::size_t>(count));
  position_ = end;
  return count;
}

std::string MemoryStream::TakeBytes() {
  std::string out = std::move(bytes_);
  bytes_.clear();
  position_ = 0;
  return out;
}

}  // namespace ql
