/*
 * Counts requests per key in fixed windows, and turns connection details into a client's key.
 * Counts live in one mutex-guarded map that is cleaned only from within Allow, so no timer is
 * needed. For a client key, the address text is picked first, then parsed, with the raw text as
 * fallback.
 */
#include "ratelimit/ratelimit.hpp"

#include "base/client_key.hpp"

namespace vq::ratelimit {

Limiter::Limiter(int64_t maximum, Clock::duration window, std::function<Clock::time_point()> now)
    : maximum_(maximum), window_(window), now_(std::move(now)) {}

bool Limiter::Allow(std::string_view key) {
    std::lock_guard lock(mu_);
    const auto now = now_();
    // Drops only buckets the check below would restart anyway, so sweeping bounds memory without
    // changing an answer.
    if (now > nextSweep_) {
        std::erase_if(buckets_, [&](const auto& entry) { return entry.second.resetAt < now; });
        nextSweep_ = now + std::chrono::seconds(60);
    }
    auto it = buckets_.find(std::string(key));
    if (it == buckets_.end() || now > it->second.resetAt) {
        buckets_.insert_or_assign(std::string(key), Bucket{1, now + window_});
        return true;
    }
    // With a maximum of 3, the first request stores 1, two more raise it to 3, and the fourth is
    // refused.
    if (it->second.count >= maximum_) return false;
    ++it->second.count;
    return true;
}

size_t Limiter::Buckets() const {
    std::lock_guard lock(mu_);
    return buckets_.size();
}

bool SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
    if (!addr.empty() && addr[0] == '[') {
        auto close = addr.find(']');
        // For "[::1]:22" the bracket closes at 4, giving host "::1" and port "22".
        if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
        host = addr.substr(1, close - 1);
        port = addr.substr(close + 2);
        // A false here comes after both outputs were written, so callers must check the result
        // first.
        return port.find(':') == std::string_view::npos;
    }
    auto colon = addr.rfind(':');
    // More than one colon without brackets is refused, as in a bare IPv6 address.
    if (colon == std::string_view::npos || addr.find(':') != colon) return false;
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    return true;
}

namespace {

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string ClientAddress(std::string_view remoteAddr, std::string_view lastForwardedFor,
                          bool trustProxy) {
    if (trustProxy) {
        auto comma = lastForwardedFor.rfind(',');
        std::string_view last =
            comma == std::string_view::npos ? lastForwardedFor : lastForwardedFor.substr(comma + 1);
        // A blank last entry falls through to the peer address.
        if (auto text = trimBlanks(last); !text.empty()) return std::string(text);
    }
    std::string host, port;
    return SplitHostPort(remoteAddr, host, port) ? host : std::string(remoteAddr);
}

std::string ClientIP(std::string_view remoteAddr, std::string_view lastForwardedFor,
                     bool trustProxy) {
    std::string text = ClientAddress(remoteAddr, lastForwardedFor, trustProxy);
    if (auto key = ParseClientKey(text)) return key->client;
    return text.empty() ? "unknown" : text;
}

}  // namespace vq::ratelimit
