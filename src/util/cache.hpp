// The one in-memory cache type: bounded by a number of entries and optionally by a byte
// budget, with an optional time to live. Eviction follows insertion order, never use, so
// a burst of reads cannot keep a stale entry alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace vq::util {

// The monotonic clock every cache reads unless a test gives it another.
using CacheClock = std::chrono::steady_clock;
CacheClock::time_point CacheNow();

template <class Key, class Value, class Hash = std::hash<Key>>
class Cache {
public:
    using Duration = CacheClock::duration;
    using SizeFunc = std::function<int64_t(const Value&)>;
    using NowFunc = std::function<CacheClock::time_point()>;

    // A count-only cache of at most `max` entries; a positive `ttl` is the life `Set` gives.
    Cache(int max, Duration ttl) : max_(max), ttl_(ttl) { items_.reserve(Reserve(max)); }
    // A cache bounded by `max` entries and `maxBytes` as `sizeOf` counts them; no expiry.
    Cache(int max, int64_t maxBytes, SizeFunc sizeOf)
        : max_(max), maxBytes_(maxBytes), sizeOf_(std::move(sizeOf)) {
        items_.reserve(Reserve(max));
    }

    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    // Replaces the clock; for tests that step time by hand.
    void SetClock(NowFunc now) {
        std::lock_guard lock(mu_);
        now_ = std::move(now);
    }

    std::optional<Value> Get(const Key& key) {
        std::shared_ptr<const Value> held;
        {
            std::lock_guard lock(mu_);
            auto it = items_.find(key);
            if (it == items_.end()) return std::nullopt;
            const auto& entry = it->second;
            if (entry.expiresAt && Now() >= *entry.expiresAt) {
                remove(key);
                return std::nullopt;
            }
            held = entry.value;
        }
        // Copied outside the lock: a large value (a highlighted file) must not hold up every
        // other reader of the cache while it is copied.
        return *held;
    }

    void Set(const Key& key, Value value) { SetTTL(key, std::move(value), ttl_); }

    // Stores `value` under `key` with its own time to live; zero or less never expires.
    void SetTTL(const Key& key, Value value, Duration ttl) {
        Entry entry{std::make_shared<const Value>(std::move(value)), 0, std::nullopt};
        std::lock_guard lock(mu_);
        if (ttl > Duration::zero()) entry.expiresAt = Now() + ttl;
        remove(key);
        if (sizeOf_) {
            entry.size = sizeOf_(*entry.value);
            // A value larger than the whole budget is not kept; the old one stays gone.
            if (entry.size > maxBytes_) return;
        }
        while (!order_.empty() && (static_cast<int64_t>(order_.size()) >= max_ ||
                                   (sizeOf_ && bytes_ + entry.size > maxBytes_))) {
            auto oldest = items_.find(order_.front());
            bytes_ -= oldest->second.size;
            items_.erase(oldest);
            order_.pop_front();
        }
        bytes_ += entry.size;
        items_.emplace(key, std::move(entry));
        order_.push_back(key);
    }

    void Delete(const Key& key) {
        std::lock_guard lock(mu_);
        remove(key);
    }

    // Entries held, expired ones not yet removed included.
    int Len() const {
        std::lock_guard lock(mu_);
        return static_cast<int>(items_.size());
    }

    // Bytes counted for the entries held; 0 in a count-only cache.
    int64_t Bytes() const {
        std::lock_guard lock(mu_);
        return bytes_;
    }

private:
    struct Entry {
        std::shared_ptr<const Value> value;  // shared with readers still copying it
        int64_t size;
        std::optional<CacheClock::time_point> expiresAt;  // nullopt: never expires
    };

    static size_t Reserve(int max) { return max > 0 ? static_cast<size_t>(max) : 0; }

    CacheClock::time_point Now() const { return now_ ? now_() : CacheNow(); }

    void remove(const Key& key) {
        auto it = items_.find(key);
        if (it == items_.end()) return;
        bytes_ -= it->second.size;
        items_.erase(it);
        for (auto o = order_.begin(); o != order_.end(); ++o) {
            if (*o == key) {
                order_.erase(o);
                break;
            }
        }
    }

    mutable std::mutex mu_;
    int max_;
    Duration ttl_{};
    int64_t maxBytes_ = 0;
    SizeFunc sizeOf_;
    int64_t bytes_ = 0;
    std::unordered_map<Key, Entry, Hash> items_;
    std::deque<Key> order_;
    NowFunc now_;
};

// A count-only cache: at most `max` entries, each living `ttl` when that is positive.
template <class Key, class Value, class Hash = std::hash<Key>>
Cache<Key, Value, Hash> NewCache(int max, CacheClock::duration ttl) {
    return Cache<Key, Value, Hash>(max, ttl);
}

// A cache bounded by `max` entries and `maxBytes` as `sizeOf` counts them, without expiry.
template <class Key, class Value, class Hash = std::hash<Key>>
Cache<Key, Value, Hash> NewSizedCache(int max, int64_t maxBytes,
                                      typename Cache<Key, Value, Hash>::SizeFunc sizeOf) {
    return Cache<Key, Value, Hash>(max, maxBytes, std::move(sizeOf));
}

}  // namespace vq::util
