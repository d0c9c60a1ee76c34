#include "crypto/ListCipher.h"

#include <algorithm>

#include "crypto/SapphireCipher.h"
#include "support/AsciiText.h"

namespace ql {
namespace {

constexpr std::string_view kListHashName = "SAPPHIRE320";
constexpr std::size_t kListKeyBytes = 40;

}  // namespace

std::optional<std::string> ListKeyTextFromHex(std::string_view hex) {
  if (hex.size() != 2 * kListKeyBytes) return std::nullopt;
  for (char c : hex)
    if (HexDigitValue(c) < 0) return std::nullopt;
  return AsciiUpper(hex);
}

std::string DecipherListBytes(std::string_view cipher, std::string_view keyText) {
  std::string bytes(cipher);
  DecipherListBytesInPlace(bytes, keyText);
  return bytes;
}

void DecipherListBytesInPlace(std::string& bytes, std::string_view keyText) {
  if (bytes.empty()) return;
  TSapphire sapphire(keyText, kListHashName);
  // One call over the whole buffer chains exactly as the stream's 4096-byte chunks do (each a
  // whole number of blocks), so the plain bytes are the same.
  sapphire.DecryptBuffer(bytes.data(), bytes.data(), bytes.size());
}

std::string EncipherListBytes(std::string_view plain, std::string_view keyText) {
  TSapphire sapphire(keyText, kListHashName);
  std::string out(plain.size(), '\0');
  sapphire.EncryptBuffer(plain.data(), out.data(), plain.size());
  return out;
}

namespace {

template <class Step>
std::string CipherInPieces(std::string_view in, const ListCipherProgress& progress, Step&& step) {
  static_assert(kListCipherPiece % TSapphire::kBlockSize == 0);
  std::string out(in);
  for (std::size_t done = 0; done < out.size();) {
    const std::size_t n = std::min(kListCipherPiece, out.size() - done);
    step(out.data() + done, n);
    done += n;
    if (progress) progress(done);
  }
  return out;
}

}  // namespace

std::string DecipherListBytes(std::string_view cipher, std::string_view keyText,
                              const ListCipherProgress& progress) {
  TSapphire sapphire(keyText, kListHashName);
  return CipherInPieces(cipher, progress,
                        [&](char* p, std::size_t n) { sapphire.DecryptBuffer(p, p, n); });
}

std::string EncipherListBytes(std::string_view plain, std::string_view keyText,
                              const ListCipherProgress& progress) {
  TSapphire sapphire(keyText, kListHashName);
  if (plain.empty()) sapphire.EncryptBuffer(nullptr, nullptr, 0);  // unkeyed raises, as above
  return CipherInPieces(plain, progress,
                        [&](char* p, std::size_t n) { sapphire.EncryptBuffer(p, p, n); });
}

}  // namespace ql
