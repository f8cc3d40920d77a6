/*
 * Answers repeated credentials from memory and sends the others through the sign-in gate to the
 * slow derivation. knownCredentials takes no turn, and verifyCredentials asks it again once it
 * holds one. Both work on basicAuthCache under the same digest key.
 */
#include "web/basic_auth.hpp"

#include <openssl/sha.h>

#include <chrono>

#include "password/password.hpp"
#include "web/limits.hpp"

namespace vq::web {

using namespace std::chrono_literals;

util::Cache<std::string, std::string> basicAuthCache(1000, 5min);

namespace {

// The NUL keeps the two parts apart: "ab" with "c" and "a" with "bc" would otherwise hash the same
// input.
std::string credentialsKey(std::string_view name, std::string_view password) {
    std::string input;
    input.reserve(name.size() + 1 + password.size());
    input.append(name).push_back('\0');
    input.append(password);
    std::string key(SHA256_DIGEST_LENGTH, '\0');
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(),
           reinterpret_cast<unsigned char*>(key.data()));
    return key;
}

}  // namespace

bool knownCredentials(std::string_view name, std::string_view password, const std::string& hash) {
    auto cached = basicAuthCache.Get(credentialsKey(name, password));
    return cached && *cached == hash;
}

Credentials verifyCredentials(const config::Config& cfg, const http::Request& r,
                              std::string_view name, std::string_view password,
                              const std::string& hash) {
    auto turn = signInTurn(cfg, r, name);
    if (!turn) return Credentials::refused;
    // A check of the same credentials that ran while this one waited may have found them.
    bool right = knownCredentials(name, password, hash);
    if (!right) {
        auto match = password::VerifyPassword(hash, password);
        right = match && *match;
    }
    // A failed check is not remembered, so repeating wrong credentials costs a derivation and a
    // turn again.
    if (!right) return Credentials::invalid;
    turn->Succeeded();
    basicAuthCache.Set(credentialsKey(name, password), hash);
    return Credentials::valid;
}

}  // namespace vq::web
