/*
 * Keeps ceremony state in one map behind one mutex, which each method holds for its whole call.
 * Writing is also what cleans up: put sweeps the map before it inserts, so expired entries may
 * linger, and be counted by size, until the next put or a take of their key. take consumes an
 * entry so that its challenge works once; peek leaves it in place.
 */
#include "webauthn/challenge_store.hpp"

namespace vq::webauthn {

void challengeStore::put(const std::string& key, SessionData session) {
    std::lock_guard lock(mu_);
    auto now = now_();
    auto earliest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.expires < now) {
            it = entries_.erase(it);
            continue;
        }
        if (earliest == entries_.end() || it->second.expires < earliest->second.expires) {
            // Erasing other entries leaves this iterator valid, as unordered_map promises.
            earliest = it;
        }
        ++it;
    }
    if (!entries_.contains(key) && entries_.size() >= kCapacity && earliest != entries_.end()) {
        entries_.erase(earliest);
    }
    entries_.insert_or_assign(key, challengeEntry{std::move(session), now + kLifetime});
}

std::pair<SessionData, bool> challengeStore::take(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return {SessionData{}, false};
    auto entry = std::move(it->second);
    entries_.erase(it);
    if (entry.expires < now_()) return {SessionData{}, false};
    return {std::move(entry.session), true};
}

std::pair<SessionData, bool> challengeStore::peek(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.expires < now_()) return {SessionData{}, false};
    return {it->second.session, true};
}

size_t challengeStore::size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

}  // namespace vq::webauthn
