// Password hashes: Argon2id texts in the self-describing "$argon2id$v=19$m=...$salt$key" form.
// Every derivation in the process passes one gate that admits two at a time, so however many
// sign-ins arrive together the hashing never holds more than twice 64 MiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vq::password {

// The shortest password an account may be given.
inline constexpr size_t kMinPasswordBytes = 8;

// "invalid argon2 hash": a stored text that is not in the hash form.
extern const Error errInvalidHash;

// The hash text of `password` with a new random salt: always 97 characters. Fails only when
// the random source does.
Result<std::string> HashPassword(std::string_view password);

// Whether `password` matches the stored hash text, using the costs the text names. A
// malformed text is an error (errInvalidHash, or one wrapping it) and costs no derivation.
Result<bool> VerifyPassword(std::string_view hash, std::string_view password);

// One full verification against a fixed hash, result dropped: a sign-in for an unknown user
// costs what one for a real user does.
void VerifyDummyPassword(std::string_view password);

// The gated Argon2id derivation (no secret, no associated data). Fails when the library
// refuses the parameters (a salt under 8 bytes, too little memory for the lanes, ...).
Result<std::string> idKey(std::string_view password, std::string_view salt, uint32_t time,
                          uint32_t memory, uint8_t parallelism, uint32_t keyLength);

namespace testing {
// Called inside the gate at every derivation, before it runs; empty to remove.
void SetDerivationHook(std::function<void()> hook);
}  // namespace testing

}  // namespace vq::password
