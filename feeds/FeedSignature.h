// Detached Ed25519 signatures over the exact bytes of a published list (libsodium): the key pair
// a publisher makes once, the signature file it publishes beside every list ("<address>.sig"),
// and the check a feed makes before it takes a list.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Status.h"

namespace ql {

struct SigningKeyPair {
  std::string publicHex;   // 64 hexadecimal digits: the "key" of a feed
  std::string secretText;  // the secret key file's text: 128 hexadecimal digits and a line end
};

// A fresh key pair; nothing when the library cannot be set up.
std::optional<SigningKeyPair> MakeSigningKeyPair();

// The signature file's text for the bytes, made with the secret key file's text: a line of 128
// hexadecimal digits (the signature) and a line of 64 (the public key that made it, so that a
// reader can tell a list signed with another key from a list changed after signing); nothing,
// with why in *problem, when the key text is no key (invalid input) or the library cannot be
// set up (I/O).
std::optional<std::string> SignDetached(std::string_view bytes, std::string_view secretText,
                                        platform::Status* problem);

// What a signature file says about bytes under a feed's public key.
enum class SignatureCheck {
  Valid,      // a valid signature of the bytes by the key
  Malformed,  // no signature file: not 128 hexadecimal digits (and a key's 64), nor 64 bytes
  OtherKey,   // made with another key, which the file names
  NoMatch,    // by the key, or by a key the file does not name, but not of these bytes
};

// Checks signature: the text SignDetached makes (blanks and line ends around its words
// allowed), the same without its key line (as files of earlier versions were written), or the
// 64 signature bytes themselves. *signerHex receives the key the file names, if any.
SignatureCheck CheckDetached(std::string_view bytes, std::string_view signature,
                             const std::array<std::uint8_t, 32>& publicKey,
                             std::string* signerHex = nullptr);
inline bool VerifyDetached(std::string_view bytes, std::string_view signature,
                           const std::array<std::uint8_t, 32>& publicKey) {
  return CheckDetached(bytes, signature, publicKey) == SignatureCheck::Valid;
}

// The BLAKE2b-256 digest of the bytes as 64 hexadecimal digits: names a feed's copy in the
// state folder's records.
std::string ContentDigest(std::string_view bytes);

}  // namespace ql
