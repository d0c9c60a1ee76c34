// SHA-1 (FIPS 180-1), the program's own implementation, beside the other hashes: the digest the
// identity proof is made of.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ql {

// One digest at a time: Update any number of times, Finish, then Init for the next one.
class Sha1Stream {
 public:
  static constexpr std::size_t kDigestSize = 20;
  using Digest = std::array<std::uint8_t, kDigestSize>;

  Sha1Stream() { Init(); }
  void Init();
  void Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }
  void Update(const void* data, std::size_t length);
  // Pads, processes what is left and returns the digest.
  Digest Finish();

 private:
  void Compress(const std::uint8_t* block);

  std::array<std::uint32_t, 5> state_{};
  std::array<std::uint8_t, 64> buffer_{};
  std::uint64_t count_ = 0;  // bytes fed since Init
};

// The digest of bytes in one call.
Sha1Stream::Digest Sha1Of(std::string_view bytes);

}  // namespace ql
