#include "feeds/FeedSignature.h"

#include <sodium.h>

#include <vector>

#include "feeds/FeedsFile.h"
#include "support/AsciiText.h"

namespace ql {
namespace {

bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// A key file's text without the blanks and line ends around it.
std::string_view TrimSpace(std::string_view s) {
  return TrimIf(s, [](char c) { return IsAsciiBlank(c) || c == '\r' || c == '\n'; });
}

std::optional<std::vector<std::uint8_t>> BytesFromHex(std::string_view hex, std::size_t size) {
  if (hex.size() != size * 2) return std::nullopt;
  std::vector<std::uint8_t> out(size);
  std::size_t used = 0;
  if (sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &used, nullptr) !=
          0 ||
      used != size)
    return std::nullopt;
  return out;
}

}  // namespace

std::optional<SigningKeyPair> MakeSigningKeyPair() {
  if (!SodiumReady()) return std::nullopt;
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_keypair(pk.data(), sk.data());
  SigningKeyPair pair;
  pair.publicHex = HexOf(pk.data(), pk.size());
  pair.secretText = HexOf(sk.data(), sk.size()) + "\n";
  sodium_memzero(sk.data(), sk.size());
  return pair;
}

std::optional<std::string> SignDetached(std::string_view bytes, std::string_view secretText,
                                        platform::Status* problem) {
  if (!SodiumReady()) {
    if (problem) *problem = platform::Status::Error("the signature library cannot be set up");
    return std::nullopt;
  }
  auto sk = BytesFromHex(TrimSpace(secretText), crypto_sign_SECRETKEYBYTES);
  if (!sk) {
    if (problem)
      *problem = platform::Status::InvalidInput(
          "not a secret key file (128 hexadecimal digits, as keygen writes it)");
    return std::nullopt;
  }
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size(), sk->data());
  crypto_sign_ed25519_sk_to_pk(pk.data(), sk->data());
  sodium_memzero(sk->data(), sk->size());
  return HexOf(sig.data(), sig.size()) + "\n" + HexOf(pk.data(), pk.size()) + "\n";
}

SignatureCheck CheckDetached(std::string_view bytes, std::string_view signature,
                             const std::array<std::uint8_t, 32>& publicKey,
                             std::string* signerHex) {
  if (!SodiumReady()) return SignatureCheck::Malformed;
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  std::string signer;
  if (signature.size() == crypto_sign_BYTES) {
    std::copy(signature.begin(), signature.end(), sig.begin());
  } else {
    // One word (the signature) or two (and the key that made it).
    const std::string_view text = TrimSpace(signature);
    const std::size_t gap = text.find_first_of(" \t\r\n");
    const auto decoded = BytesFromHex(text.substr(0, gap), crypto_sign_BYTES);
    if (!decoded) return SignatureCheck::Malformed;
    std::copy(decoded->begin(), decoded->end(), sig.begin());
    if (gap != std::string_view::npos) {
      const std::string_view key = TrimSpace(text.substr(gap));
      const auto keyBytes = BytesFromHex(key, crypto_sign_PUBLICKEYBYTES);
      if (!keyBytes) return SignatureCheck::Malformed;
      signer = HexOf(keyBytes->data(), keyBytes->size());
    }
  }
  if (signerHex) *signerHex = signer;
  if (crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                  bytes.size(), publicKey.data()) == 0)
    return SignatureCheck::Valid;
  if (!signer.empty() && signer != HexOf(publicKey.data(), publicKey.size()))
    return SignatureCheck::OtherKey;
  return SignatureCheck::NoMatch;
}

std::string ContentDigest(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  if (!SodiumReady()) return {};
  crypto_generichash(digest.data(), digest.size(),
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr,
                     0);
  return HexOf(digest.data(), digest.size());
}

}  // namespace ql
