// The state of WebAuthn ceremonies between their options and verify requests, in memory only:
// each entry lives five minutes, and the store never holds more than 10000.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "webauthn/webauthn.hpp"

namespace vq::webauthn {

struct challengeEntry {
    SessionData session;
    std::chrono::steady_clock::time_point expires;
};

class challengeStore {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kLifetime = std::chrono::minutes(5);
    static constexpr size_t kCapacity = 10000;

    explicit challengeStore(std::function<Clock::time_point()> now = Clock::now)
        : now_(std::move(now)) {}

    // Stores the state under `key` for five minutes, replacing an entry of the same key.
    // Expired entries go first; when the store is full, a new key evicts the live entry that
    // expires soonest.
    void put(const std::string& key, SessionData session);
    // The live state under `key`, removed; an expired entry is removed too but not returned.
    std::pair<SessionData, bool> take(const std::string& key);
    // As take, but nothing is removed.
    std::pair<SessionData, bool> peek(const std::string& key);

    size_t size() const;

private:
    const std::function<Clock::time_point()> now_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, challengeEntry> entries_;
};

}  // namespace vq::webauthn
