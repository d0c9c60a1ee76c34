#include "crypto/MemoryStream.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ql {

void TMemoryStream::SetSize(std::int64_t size) {
  FBytes.resize(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)), '\0');
  FPosition = std::min(FPosition, Size());
}

std::int64_t TMemoryStream::Read(void* buffer, std::int64_t count) {
  if (count <= 0 || FPosition >= Size()) return 0;
  const std::int64_t n = std::min(count, Size() - FPosition);
  std::memcpy(buffer, FBytes.data() + FPosition, static_cast<std::size_t>(n));
  FPosition += n;
  return n;
}

std::int64_t TMemoryStream::Write(const void* buffer, std::int64_t count) {
  if (count <= 0) return 0;
  const std::int64_t end = FPosition + count;
  if (end > Size()) FBytes.resize(static_cast<std::size_t>(end), '\0');
  std::memcpy(FBytes.data() + FPosition, buffer, static_cast<std::size_t>(count));
  FPosition = end;
  return count;
}

std::string TMemoryStream::TakeBytes() {
  std::string out = std::move(FBytes);
  FBytes.clear();
  FPosition = 0;
  return out;
}

}  // namespace ql
