#include "ratelimit/ratelimit.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace vq::ratelimit {

Limiter::Limiter(int64_t maximum, Clock::duration window, std::function<Clock::time_point()> now)
    : maximum_(maximum), window_(window), now_(std::move(now)) {}

bool Limiter::Allow(std::string_view key) {
    std::lock_guard lock(mu_);
    const auto now = now_();
    if (now > nextSweep_) {
        std::erase_if(buckets_, [&](const auto& entry) { return entry.second.resetAt < now; });
        nextSweep_ = now + std::chrono::seconds(60);
    }
    auto it = buckets_.find(std::string(key));
    if (it == buckets_.end() || now > it->second.resetAt) {
        buckets_.insert_or_assign(std::string(key), Bucket{1, now + window_});
        return true;
    }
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
        if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
        host = addr.substr(1, close - 1);
        port = addr.substr(close + 2);
        return port.find(':') == std::string_view::npos;
    }
    auto colon = addr.rfind(':');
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

std::string ClientIP(std::string_view remoteAddr, std::string_view lastForwardedFor, bool trustProxy) {
    std::string text;
    if (trustProxy) {
        auto comma = lastForwardedFor.rfind(',');
        std::string_view last = comma == std::string_view::npos ? lastForwardedFor : lastForwardedFor.substr(comma + 1);
        text = trimBlanks(last);
    }
    if (text.empty()) {
        std::string host, port;
        text = SplitHostPort(remoteAddr, host, port) ? host : std::string(remoteAddr);
    }

    std::string address = text.substr(0, text.find('%'));
    in_addr v4{};
    if (address.size() == text.size() && inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        char out[INET_ADDRSTRLEN];
        return inet_ntop(AF_INET, &v4, out, sizeof out);
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return text.empty() ? "unknown" : text;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(&v4, v6.s6_addr + 12, 4);
        char out[INET_ADDRSTRLEN];
        return inet_ntop(AF_INET, &v4, out, sizeof out);
    }
    std::memset(v6.s6_addr + 8, 0, 8);
    char out[INET6_ADDRSTRLEN];
    return std::string(inet_ntop(AF_INET6, &v6, out, sizeof out)) + "/64";
}

}  // namespace vq::ratelimit
