// Detached Ed25519 signatures over the exact bytes of a published list (libsodium): the key pair
// a publisher makes once, the signature file it publishes beside every list ("<address>.sig"),
// and the check a feed makes before it takes a list.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ql {

struct SigningKeyPair {
  std::string publicHex;   // 64 hexadecimal digits: the "key" of a feed
  std::string secretText;  // the secret key file's text: 128 hexadecimal digits and a line end
};

// A fresh key pair; nothing when the library cannot be set up.
std::optional<SigningKeyPair> MakeSigningKeyPair();

// The signature file's text (128 hexadecimal digits and a line end) for the bytes, made with the
// secret key file's text; nothing, with the reason in *problem, when the key text is no key.
std::optional<std::string> SignDetached(std::string_view bytes, std::string_view secretText,
                                        std::string* problem);

// True when signature (the text SignDetached makes, blanks and line ends around it allowed, or
// the 64 bytes themselves) is a valid signature of bytes under the public key.
bool VerifyDetached(std::string_view bytes, std::string_view signature,
                    const std::array<std::uint8_t, 32>& publicKey);

// The BLAKE2b-256 digest of the bytes as 64 hexadecimal digits: names a feed's copy in the
// state folder's records.
std::string ContentDigest(std::string_view bytes);

}  // namespace ql
