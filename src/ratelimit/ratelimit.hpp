// Fixed-window rate limits: one Limiter per kind of action, each counting per key (a client
// address or a signed-in user) for the life of the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vq::ratelimit {

class Limiter {
public:
    using Clock = std::chrono::steady_clock;

    Limiter(int64_t maximum, Clock::duration window,
            std::function<Clock::time_point()> now = Clock::now);

    // Whether one more request under `key` is allowed now; an allowed request is counted.
    // A window starts with the first request after the previous one ended and does not slide;
    // refused requests neither count nor prolong it.
    bool Allow(std::string_view key);

    size_t Buckets() const;

private:
    struct Bucket {
        int64_t count;
        Clock::time_point resetAt;
    };
    const int64_t maximum_;
    const Clock::duration window_;
    const std::function<Clock::time_point()> now_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Bucket> buckets_;
    Clock::time_point nextSweep_{};
};

inline Limiter New(int64_t maximum, Limiter::Clock::duration window) { return Limiter(maximum, window); }

// The rate-limit key of a client: the peer address (`remoteAddr`, "host:port"), or, when
// proxies are trusted, the last entry of the last X-Forwarded-For value, which is the one the
// trusted proxy appended (earlier entries are the client's own to choose). IPv4 and
// IPv4-mapped addresses come back in dotted decimal, other IPv6 addresses as their /64
// network; text that is no address is its own key, "unknown" when empty.
std::string ClientIP(std::string_view remoteAddr, std::string_view lastForwardedFor, bool trustProxy);
// The text ClientIP reads the key from: the peer's host or the proxy's entry, trimmed.
std::string ClientAddress(std::string_view remoteAddr, std::string_view lastForwardedFor,
                          bool trustProxy);

// Splits "host:port" or "[v6]:port" as the network layer writes peer addresses.
bool SplitHostPort(std::string_view addr, std::string& host, std::string& port);

}  // namespace vq::ratelimit
