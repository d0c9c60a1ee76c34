#include "crypto/ListCipher.h"

#include "crypto/kvoSapphire2.h"
#include "support/AsciiText.h"

namespace ql {
namespace {

constexpr std::string_view kListHashName = "SAPPHIRE320";
constexpr std::size_t kListKeyBytes = 40;

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

}  // namespace

std::optional<std::string> ListKeyTextFromHex(std::string_view hex) {
  if (hex.size() != 2 * kListKeyBytes) return std::nullopt;
  for (char c : hex)
    if (!IsHexDigit(c)) return std::nullopt;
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

}  // namespace ql
