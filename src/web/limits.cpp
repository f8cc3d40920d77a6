/*
 * Holds the process-wide limiters and the sign-in gate, and decides which user or client each
 * request is charged to. Server::limited asks allowed, which picks the key and consults the
 * limiter, and sends the 429 itself on refusal. Sign-ins take a turn at the gate instead, under
 * the client key that the request's context carries or that is worked out from its address. The
 * RateLimitDisabled setting bypasses both paths.
 */
#include "web/limits.hpp"

#include <fmt/format.h>

#include <chrono>

#include "base/crashpoint.hpp"
#include "http/request.hpp"
#include "web/server.hpp"
#include "web/session.hpp"

namespace vq::web {

using namespace std::chrono_literals;

ratelimit::Limiter loginLimiter = ratelimit::New(10, 60s);
ratelimit::Limiter registerLimiter = ratelimit::New(3, 3600s);
ratelimit::Limiter gitAuthLimiter = ratelimit::New(10, 60s);
ratelimit::Limiter commentLimiter = ratelimit::New(30, 60s);
ratelimit::Limiter reactionLimiter = ratelimit::New(60, 60s);
ratelimit::Limiter newIssueLimiter = ratelimit::New(10, 60s);
ratelimit::Limiter newPatchLimiter = ratelimit::New(10, 60s);
ratelimit::Limiter labelLimiter = ratelimit::New(30, 60s);
ratelimit::Limiter uploadLimiter = ratelimit::New(10, 60s);
ratelimit::Limiter passwordLimiter = ratelimit::New(10, 60s);
ratelimit::Limiter registryAuthLimiter = ratelimit::New(10, 60s);

ratelimit::SignInGate signInGate;

// Proxies append to X-Forwarded-For, so the last value is the nearest proxy's and earlier ones may
// be the client's own. ClientIP also learns whether a proxy is trusted.
std::string clientIP(const config::Config& cfg, const http::Request& r) {
    const auto& forwarded = r.header.Values("X-Forwarded-For");
    return ratelimit::ClientIP(r.remoteAddr, forwarded.empty() ? "" : forwarded.back(),
                               cfg.TrustedProxy);
}

namespace {

ClientKey namedClient(const config::Config& cfg, const http::Request& r) {
    const auto& forwarded = r.header.Values("X-Forwarded-For");
    std::string address = ratelimit::ClientAddress(
        r.remoteAddr, forwarded.empty() ? "" : forwarded.back(), cfg.TrustedProxy);
    if (auto key = ParseClientKey(address)) return std::move(*key);
    // An address that does not parse becomes the key as it stands. Requests with no address at all
    // share the key "unknown", and so one allowance.
    return {address.empty() ? "unknown" : std::move(address), ""};
}

}  // namespace

// The key already in the request's context wins, so that later limits charge the same client as
// earlier ones.
ClientKey clientKey(const config::Config& cfg, const http::Request& r) {
    if (const auto* key = r.Context().Client()) return *key;
    return namedClient(cfg, r);
}

http::ClientNamer requestClients(const config::Config& cfg) {
    if (!cfg.TrustedProxy) return nullptr;
    // Captures the configuration by reference, so cfg must outlive the returned namer.
    return [&cfg](const http::Request& r) { return namedClient(cfg, r); };
}

std::optional<ratelimit::SignInGate::Turn> signInTurn(const config::Config& cfg,
                                                      const http::Request& r,
                                                      std::string_view account) {
    // A default Turn, not none: callers read none as a refusal.
    if (cfg.RateLimitDisabled) return ratelimit::SignInGate::Turn();
    const auto client = clientKey(cfg, r);
    TracePoint(fmt::format("sign-in of {} from {} waits", account, client.client));
    auto turn = signInGate.Enter(r.Context(), client, account);
    TracePoint(
        fmt::format("sign-in of {} from {} {}", account, client.client, turn ? "runs" : "refused"));
    return turn;
}

void tooManyRequests(http::ResponseWriter& w) {
    // Headers have to be set before WriteHeader sends them.
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(429);
    (void)w.Write("Too many requests. Please slow down.");
}

std::string Server::limitKey(const http::Request& r) const {
    // The prefix keeps user ids apart from addresses in one limiter: user 7 is "u7". Signed-in
    // users behind one address thus have separate allowances.
    if (const auto* user = User(r)) return "u" + std::to_string(user->ID);
    return clientIP(Cfg, r);
}

bool Server::allowed(const http::Request& r, ratelimit::Limiter& limiter, LimitBy by) const {
    if (Cfg.RateLimitDisabled) return true;
    // LimitBy::address charges the address even when the user is signed in.
    return limiter.Allow(by == LimitBy::address ? clientIP(Cfg, r) : limitKey(r));
}

// True means that the 429 has been sent and the handler must return at once.
bool Server::limited(http::ResponseWriter& w, const http::Request& r, ratelimit::Limiter& limiter,
                     LimitBy by) const {
    if (allowed(r, limiter, by)) return false;
    tooManyRequests(w);
    return true;
}

}  // namespace vq::web
