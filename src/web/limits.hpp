// The process-wide rate limiters, one per kind of abuse-prone action, and the gate that the
// password checks of sign-ins pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/client_key.hpp"
#include "http/handler.hpp"
#include "http/server.hpp"
#include "ratelimit/ratelimit.hpp"
#include "ratelimit/signin_gate.hpp"

namespace vq::config {
struct Config;
}

namespace vq::web {

extern ratelimit::Limiter loginLimiter;         // 10 a minute, by address
extern ratelimit::Limiter registerLimiter;      // 3 an hour, by address
extern ratelimit::Limiter gitAuthLimiter;       // 10 a minute, by address
extern ratelimit::Limiter commentLimiter;       // 30 a minute
extern ratelimit::Limiter reactionLimiter;      // 60 a minute
extern ratelimit::Limiter newIssueLimiter;      // 10 a minute
extern ratelimit::Limiter newPatchLimiter;      // 10 a minute
extern ratelimit::Limiter labelLimiter;         // 30 a minute
extern ratelimit::Limiter uploadLimiter;        // 10 a minute, every kind of upload together
extern ratelimit::Limiter passwordLimiter;      // 10 a minute
extern ratelimit::Limiter registryAuthLimiter;  // 10 a minute, by address

// Every password check of a sign-in passes this gate: the form, git's and the registry's Basic
// authentication.
extern ratelimit::SignInGate signInGate;

// A client's least share of the room for request bodies held in memory; also what a fetch's
// negotiation may hold when the site sets no upload limit.
inline constexpr int64_t kBodyRoomPerClient = 16 << 20;

// The client's address key (see ratelimit::ClientIP).
std::string clientIP(const config::Config& cfg, const http::Request& r);
// The request's client as the shared limits know it: the connection's peer, or the client a
// trusted proxy names.
ClientKey clientKey(const config::Config& cfg, const http::Request& r);
// How the HTTP server names each request's client under TRUSTED_PROXY (none without it: the
// peer), so that every limit the request passes, from its connection's place down to the git
// runner's, charges that client.
http::ClientNamer requestClients(const config::Config& cfg);
// A place at the sign-in gate for checking `account`'s password for the request's client; none
// when the gate refuses. With rate limits off every check passes at once.
std::optional<ratelimit::SignInGate::Turn> signInTurn(const config::Config& cfg,
                                                      const http::Request& r,
                                                      std::string_view account);
// The standard refusal: 429 "Too many requests. Please slow down."
void tooManyRequests(http::ResponseWriter& w);

}  // namespace vq::web
