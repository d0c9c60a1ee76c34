// The list files' container: the whole text enciphered with TSapphire under a key text, hashed
// through "SAPPHIRE320", with no header, padding or check value. These helpers do exactly what
// the list reader does, so tools and tests can write and read files the service accepts.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ql {

// The built-in list key: the upper-case hex of the 40 key bytes, which is also the key text
// itself. It is only a default; the tool and the service accept another one as a setting.
inline constexpr std::string_view kDefaultListKeyHex =
    "88BA81714E9C5DDD878B31F2D66CCD61FD3A47A80345A46CD7E9BBD72F6B09CBACE1AFE72B00EDF5";

// The 80-character key text (upper-case hex of the 40 key bytes) from a hex setting; nothing
// unless hex is exactly 80 hexadecimal digits (either case accepted, normalised to upper case).
std::optional<std::string> ListKeyTextFromHex(std::string_view hex);

// Whole-file decipher/encipher exactly as the list reader does it: TSapphire(keyText,
// "SAPPHIRE320"), DecryptStream over memory streams / EncryptBuffer over the whole plain text.
// Same length in and out. An empty keyText leaves the cipher unkeyed: EncipherListBytes then
// raises ECipherException (code 3), and so does DecipherListBytes for any non-empty input.
std::string DecipherListBytes(std::string_view cipher, std::string_view keyText);
std::string EncipherListBytes(std::string_view plain, std::string_view keyText);
// The same decipher over the bytes where they lie, so that a large list needs one buffer.
void DecipherListBytesInPlace(std::string& bytes, std::string_view keyText);

// The same bytes, produced in pieces of kListCipherPiece bytes (a whole number of cipher blocks,
// so the chaining runs on exactly as in one piece), with progress(bytes done) after each piece.
inline constexpr std::size_t kListCipherPiece = std::size_t{1} << 20;
using ListCipherProgress = std::function<void(std::size_t bytesDone)>;
std::string DecipherListBytes(std::string_view cipher, std::string_view keyText,
                              const ListCipherProgress& progress);
std::string EncipherListBytes(std::string_view plain, std::string_view keyText,
                              const ListCipherProgress& progress);

}  // namespace ql
