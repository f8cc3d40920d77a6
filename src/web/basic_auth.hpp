// The password check of HTTP Basic credentials that git and the registry share: one cache of
// verified credentials, so that a client's many requests cost one derivation, and one path
// through the sign-in gate for the checks it does not vouch for.
#pragma once

#include <string>
#include <string_view>

#include "http/handler.hpp"
#include "util/cache.hpp"

namespace vq::config {
struct Config;
}

namespace vq::web {

// The cache of git and registry credentials: SHA-256 of name, NUL and password, to the
// password hash they matched.
extern util::Cache<std::string, std::string> basicAuthCache;

// Whether a recent check found `password` right for `name` while `hash` was its password hash:
// a changed password voids every entry made under the old one.
bool knownCredentials(std::string_view name, std::string_view password, const std::string& hash);

enum class Credentials { valid, invalid, refused };
// Checks `password` against `hash` (the slow derivation, through the sign-in gate for the
// request's client) and remembers a match; refused when the gate turned the check away.
Credentials verifyCredentials(const config::Config& cfg, const http::Request& r,
                              std::string_view name, std::string_view password,
                              const std::string& hash);

}  // namespace vq::web
