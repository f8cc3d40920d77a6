// COSE_Key public keys (RFC 9053 / RFC 8230) and the signatures WebAuthn makes with them.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace vq::webauthn {

// The algorithm of a COSE-encoded public key, after checking that the key is one this
// relying party can verify with: EC2 on the curve its algorithm names, RSA, or OKP Ed25519.
Result<int64_t> PublicKeyAlgorithm(std::string_view coseKey);

// Verifies `signature` over `data` with the key, in the key's own algorithm: ECDSA signatures
// DER-encoded, RSA PKCS#1 v1.5 or PSS with a salt as long as the digest, Ed25519 raw.
Result<void> VerifySignature(std::string_view coseKey, std::string_view data,
                             std::string_view signature);

}  // namespace vq::webauthn
