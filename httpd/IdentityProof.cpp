#include "httpd/IdentityProof.h"

#include <stdexcept>

#include "crypto/Sha1.h"
#include "support/AsciiText.h"
#include "support/kvoRegistry.h"

namespace ql {

std::string IdentityText;

std::string XorMix(std::string_view data, std::string_view key) {
  if (key.empty()) throw std::invalid_argument("XorMix: the key must not be empty");
  std::string out(data);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(static_cast<unsigned char>(out[i]) ^
                               static_cast<unsigned char>(key[i % key.size()]));
  return out;
}

std::string IntegrityProof(std::string_view identityText, std::string_view appName) {
  const Sha1Stream::Digest digest = Sha1Of(XorMix(identityText, appName));
  std::string out;
  out.reserve(2 * digest.size());
  for (std::uint8_t b : digest) AppendHexByte(out, b, HexCase::kLower);
  return out;
}

std::string IntegrityProof(std::string_view appName) {
  return IntegrityProof(IdentityText, appName);
}

void InitIntegrityCheck() {
  std::string value;
  try {
    ReadRegistryText(platform::RegHive::LocalMachine,
                     "\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\", "ProductId", 32, value);
  } catch (const std::exception&) {
    value = kIdentityFallbackText;
  }
  IdentityText = value;
}

void FinishIntegrityCheck() {
  IdentityText.clear();
}

}  // namespace ql
