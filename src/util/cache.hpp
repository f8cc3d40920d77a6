// The one in-memory cache type: bounded by a number of entries and optionally by a byte
// budget, with an optional time to live. Eviction follows insertion order, never use, so
// a burst of reads cannot keep a stale entry alive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/thread.hpp"

namespace vq::util {

// The monotonic clock every cache reads unless a test gives it another.
using CacheClock = std::chrono::steady_clock;
CacheClock::time_point CacheNow();

template <class Key, class Value, class Hash = std::hash<Key>>
class Cache {
public:
    using Duration = CacheClock::duration;
    // What a hit hands out: the stored value itself, read-only and shared by every reader, so
    // a whole page kept here is never copied for a view.
    using Shared = std::shared_ptr<const Value>;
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
    // A reload still running is told to stop and awaited: it may use what the cache's owner
    // holds.
    ~Cache() {
        std::optional<CancelFunc> stop;
        {
            std::lock_guard lock(mu_);
            if (stopping_) stop = stopping_->second;
        }
        if (stop) (*stop)();
        WaitForRefreshes();
    }

    // Replaces the clock; for tests that step time by hand.
    void SetClock(NowFunc now) {
        std::lock_guard lock(mu_);
        now_ = std::move(now);
    }

    // The value under `key`, or null when there is none or it has expired.
    Shared Get(const Key& key) {
        std::lock_guard lock(mu_);
        return lookup(key);
    }

    // The value under `key`, which `load` (returning Result<Value>) makes and stores when it is
    // missing or expired. Per key one caller loads; the others asking meanwhile wait and share
    // its value, so a page many clients open at once, or whose entry has just expired, starts
    // its git processes once. A failed load stores nothing and the next waiter loads; a waiter
    // whose `ctx` ends returns its error while the load goes on. Different keys load at once.
    template <class Load>
    Result<Shared> GetOrLoad(const Context& ctx, const Key& key, Load&& load) {
        return GetOrLoad(ctx, key, std::forward<Load>(load), [](const Value&) { return true; });
    }

    // As above, with a stored value that `fresh` rejects counting as missing.
    template <class Load, class Fresh>
    Result<Shared> GetOrLoad(const Context& ctx, const Key& key, Load&& load, Fresh&& fresh) {
        {
            std::unique_lock lock(mu_);
            for (;;) {
                if (Shared hit = lookup(key); hit && fresh(*hit)) return hit;
                if (!loading_.contains(key)) break;
                if (ctx.Done()) return Fail(ctx.Err());
                // Polled, so a waiter whose client has left stops without a wake-up of its own.
                loaded_.wait_for(lock, std::chrono::milliseconds(50));
            }
            loading_.insert(key);
        }
        return loadAndStore(key, std::forward<Load>(load));
    }

    // As GetOrLoad, but an entry whose life has ended while `fresh` still accepts it is handed
    // out at once, and the caller that finds it starts one reload in the background, so an
    // expiry makes nobody wait. `load` takes the context it runs under: the caller's when
    // nothing usable is held, else the cache's own, which ends with the cache; a background
    // load is a copy of `load` and must own what it reads or take what outlives the cache.
    // A value `fresh` rejects is never handed out; a failed reload leaves the aged value for
    // the next caller to retry.
    template <class Load, class Fresh>
    Result<Shared> GetOrRefresh(const Context& ctx, const Key& key, Load load, Fresh&& fresh) {
        std::list<Refresh> finished;
        {
            std::unique_lock lock(mu_);
            for (;;) {
                auto it = items_.find(key);
                if (it != items_.end() && fresh(*it->second.value)) {
                    Shared held = it->second.value;
                    if (expired(it->second) && !loading_.contains(key)) {
                        loading_.insert(key);
                        finished = takeFinished();
                        startRefresh(key, std::move(load));
                    }
                    lock.unlock();
                    for (auto& refresh : finished) refresh.thread.join();
                    return held;
                }
                if (!loading_.contains(key)) break;
                if (ctx.Done()) return Fail(ctx.Err());
                loaded_.wait_for(lock, std::chrono::milliseconds(50));
            }
            loading_.insert(key);
        }
        return loadAndStore(key, [&] { return load(ctx); });
    }

    // Blocks until the reloads started in the background have ended.
    void WaitForRefreshes() {
        std::list<Refresh> running;
        {
            std::lock_guard lock(mu_);
            running.splice(running.end(), refreshes_);
        }
        for (auto& refresh : running) refresh.thread.join();
    }

    void Set(const Key& key, Value value) { SetTTL(key, std::move(value), ttl_); }

    // Stores `value` under `key` with its own time to live; zero or less never expires.
    void SetTTL(const Key& key, Value value, Duration ttl) {
        store(key, std::make_shared<const Value>(std::move(value)), ttl);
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
        Shared value;  // shared with the readers still holding it
        int64_t size;
        std::optional<CacheClock::time_point> expiresAt;  // nullopt: never expires
    };

    static size_t Reserve(int max) { return max > 0 ? static_cast<size_t>(max) : 0; }

    CacheClock::time_point Now() const { return now_ ? now_() : CacheNow(); }

    // Ends a load however it ends, so its waiters never wait for good.
    struct LoadDone {
        Cache& cache;
        const Key& key;
        ~LoadDone() {
            {
                std::lock_guard lock(cache.mu_);
                cache.loading_.erase(key);
            }
            cache.loaded_.notify_all();
        }
    };

    // Runs `load` for `key`, which this caller has marked as loading, and stores its value.
    template <class Load>
    Result<Shared> loadAndStore(const Key& key, Load&& load) {
        LoadDone done{*this, key};
        auto value = load();
        if (!value) return Fail(std::move(value.error()));
        auto shared = std::make_shared<const Value>(std::move(*value));
        store(key, shared, ttl_);
        return shared;
    }

    // A reload running on its own thread; `done` once it no longer touches the cache, so its
    // thread can be joined at once.
    struct Refresh {
        std::thread thread;
        bool done = false;
    };

    // Under mu_: the reloads that have ended, for the caller to join once it lets go of mu_.
    std::list<Refresh> takeFinished() {
        std::list<Refresh> finished;
        for (auto it = refreshes_.begin(); it != refreshes_.end();) {
            auto next = std::next(it);
            if (it->done) finished.splice(finished.end(), refreshes_, it);
            it = next;
        }
        return finished;
    }

    // Under mu_, with `key` already marked as loading. Refused a thread, the aged value is
    // handed out once more and the next caller tries again.
    template <class Load>
    void startRefresh(const Key& key, Load load) {
        if (!stopping_) stopping_ = WithCancel(Context::Background());
        Refresh& refresh = refreshes_.emplace_back();
        auto started = StartThread(
            [this, key, load = std::move(load), ctx = stopping_->first, &refresh]() mutable {
                auto value = load(ctx);
                if (value) store(key, std::make_shared<const Value>(std::move(*value)), ttl_);
                {
                    std::lock_guard lock(mu_);
                    loading_.erase(key);
                    refresh.done = true;
                }
                loaded_.notify_all();
            });
        if (started) {
            refresh.thread = std::move(*started);
            return;
        }
        refreshes_.pop_back();
        loading_.erase(key);
        loaded_.notify_all();
    }

    bool expired(const Entry& entry) const { return entry.expiresAt && Now() >= *entry.expiresAt; }

    Shared lookup(const Key& key) {
        auto it = items_.find(key);
        if (it == items_.end()) return nullptr;
        if (expired(it->second)) {
            remove(key);
            return nullptr;
        }
        return it->second.value;
    }

    void store(const Key& key, Shared value, Duration ttl) {
        Entry entry{std::move(value), 0, std::nullopt};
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
    std::unordered_set<Key, Hash> loading_;  // keys whose load is running
    std::condition_variable loaded_;
    std::list<Refresh> refreshes_;
    // Ends when the cache does, so a background reload stops with it. Made with the first
    // reload: a cache that never starts one, such as one living until the process exits, has
    // nothing to end.
    std::optional<std::pair<Context, CancelFunc>> stopping_;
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
