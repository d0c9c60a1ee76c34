// The identity proof by which a local client recognises the genuine service: a SHA-1 digest
// (crypto/Sha1.h) over a machine-specific text mixed with the application's name.
#pragma once

#include <string>
#include <string_view>

namespace ql {

// data with each byte XORed with key's byte at the same position modulo key's length; the
// result has data's length. An empty key is a programming error: std::invalid_argument.
std::string XorMix(std::string_view data, std::string_view key);

// The proof: the SHA-1 digest of XorMix(identityText, appName), as 40 lowercase hex digits.
std::string IntegrityProof(std::string_view identityText, std::string_view appName);

// The machine-specific text: the Windows product ID. Empty until the start-up code sets it,
// before any server thread runs; read without a lock afterwards. Cleared at the end.
//
// InitIntegrityCheck (run at start-up) reads it from HKEY_LOCAL_MACHINE
// "\SOFTWARE\Microsoft\Windows\CurrentVersion\", value "ProductId", in the 32-bit registry
// view, through the registry support; where that value cannot be read, a fixed text stands in.
extern std::string IdentityText;

// The proof over IdentityText; what the "/integrity-local" route answers.
std::string IntegrityProof(std::string_view appName);

// What IdentityText becomes when the product ID cannot be read. Clients that check the proof use
// the same text when they cannot read the product ID themselves.
inline constexpr std::string_view kIdentityFallbackText = "QLIdentityUnknown";

// Start-up: IdentityText := the product ID (REG_SZ or REG_EXPAND_SZ as stored, REG_MULTI_SZ as
// its strings each followed by CR LF), read with the least rights that work in the 32-bit view;
// empty when the key or value is missing or of another type; the fallback text when reading the
// data fails. End: IdentityText is cleared.
void InitIntegrityCheck();
void FinishIntegrityCheck();

}  // namespace ql
