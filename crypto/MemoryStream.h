// A byte stream held in memory, with a size and a read/write position, as the list reader and
// the cipher's DecryptStream use it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ql {

class MemoryStream {
 public:
  MemoryStream() = default;
  // A stream holding a copy of bytes, positioned at 0.
  explicit MemoryStream(std::string_view bytes) : bytes_(bytes) {}

  std::int64_t Size() const { return static_cast<std::int64_t>(bytes_.size()); }
  std::int64_t Position() const { return position_; }
  // A negative position counts as 0; a position past the end is allowed (a read there yields
  // nothing, a write there first extends the stream with zero bytes).
  void SetPosition(std::int64_t position) { position_ = position < 0 ? 0 : position; }

  // Grows (with zero bytes) or cuts the stream; the position is kept, but not past the end.
  void SetSize(std::int64_t size);

  // Reads up to count bytes from the position and advances it; returns the number read.
  std::int64_t Read(void* buffer, std::int64_t count);
  // Writes count bytes at the position, growing the stream as needed; returns count.
  std::int64_t Write(const void* buffer, std::int64_t count);

  std::string_view Bytes() const { return bytes_; }
  // Hands the content over and leaves the stream empty.
  std::string TakeBytes();

 private:
  std::string bytes_;
  std::int64_t position_ = 0;
};

}  // namespace ql
