// The one in-memory cache type: bounded by a number of entries and optionally by a byte
// budget, with an optional time to live. Eviction follows insertion order, never use, so
// a burst of reads cannot keep a stale entry alive. The bytes counted for an entry are its
// value's and its key's: a key a client chose (a long ref, say) costs what it holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/thread.hpp"

namespace vq::util {

// The monotonic clock every cache reads unless a test gives it another.
using CacheClock = std::chrono::steady_clock;
CacheClock::time_point CacheNow();

// What a key holds beside its entry: a text key its bytes, any other its own size.
template <class Key>
int64_t CacheKeyBytes(const Key& key) {
    if constexpr (std::is_convertible_v<const Key&, std::string_view>) {
        return static_cast<int64_t>(std::string_view(key).size());
    } else {
        return static_cast<int64_t>(sizeof(Key));
    }
}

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
    // A cache bounded by `max` entries and `maxBytes` of keys and values as `sizeOf` counts
    // them (values count nothing without it); a positive `ttl` is the life `Set` gives.
    Cache(int max, int64_t maxBytes, SizeFunc sizeOf, Duration ttl = {})
        : max_(max), ttl_(ttl), maxBytes_(maxBytes), sizeOf_(std::move(sizeOf)) {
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
    // missing or expired. Per key one caller loads; the others asking meanwhile wait and take
    // its result, a value too large to keep and a failure included, so a page many clients
    // open at once, or whose entry has just expired, starts its git processes once. A load
    // that fails because its own `ctx` ended is not handed on: the next waiter loads. A failure
    // KeepFailures names is also kept, and answers the key until its time ends. A waiter whose
    // `ctx` ends returns its error while the load goes on. Different keys load at once.
    template <class Load>
    Result<Shared> GetOrLoad(const Context& ctx, const Key& key, Load&& load) {
        return GetOrLoad(ctx, key, std::forward<Load>(load), [](const Value&) { return true; });
    }

    // As above, with a stored value that `fresh` rejects counting as missing.
    template <class Load, class Fresh>
    Result<Shared> GetOrLoad(const Context& ctx, const Key& key, Load&& load, Fresh&& fresh) {
        std::shared_ptr<Flight> flight;
        {
            std::unique_lock lock(mu_);
            for (;;) {
                if (const Entry* held = lookupEntry(key)) {
                    if (!held->value) return Fail(held->failure);
                    if (fresh(*held->value)) return held->value;
                }
                auto running = loading_.find(key);
                if (running == loading_.end()) break;
                auto taken = TRY(await(lock, ctx, running->second, fresh));
                if (taken) return std::move(*taken);
            }
            flight = std::make_shared<Flight>();
            loading_.emplace(key, flight);
        }
        return loadAndStore(ctx, key, *flight, std::forward<Load>(load));
    }

    // Makes GetOrLoad keep a failure that `which` accepts (a load too costly to try again at
    // once) under its key for `life`, as if it were a value; other failures are never kept.
    void KeepFailures(std::function<bool(const Error&)> which, Duration life) {
        std::lock_guard lock(mu_);
        keepFailure_ = std::move(which);
        failureLife_ = life;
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
        std::shared_ptr<Flight> flight;
        {
            std::unique_lock lock(mu_);
            for (;;) {
                auto it = items_.find(key);
                if (it != items_.end() && it->second.value && fresh(*it->second.value)) {
                    Shared held = it->second.value;
                    if (expired(it->second) && !loading_.contains(key)) {
                        finished = takeFinished();
                        startRefresh(key, std::move(load));
                    }
                    lock.unlock();
                    for (auto& refresh : finished) refresh.thread.join();
                    return held;
                }
                auto running = loading_.find(key);
                if (running == loading_.end()) break;
                auto taken = TRY(await(lock, ctx, running->second, fresh));
                if (taken) return std::move(*taken);
            }
            flight = std::make_shared<Flight>();
            loading_.emplace(key, flight);
        }
        return loadAndStore(ctx, key, *flight, [&] { return load(ctx); });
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
        auto shared = std::make_shared<const Value>(std::move(value));
        std::lock_guard lock(mu_);
        store(key, std::move(shared), ttl);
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

    // Callers waiting for another's load to end; for tests that must have them all waiting.
    int Waiting() const {
        std::lock_guard lock(mu_);
        return waiting_;
    }

    // Bytes counted for the entries held: their keys', and their values' where sized.
    int64_t Bytes() const {
        std::lock_guard lock(mu_);
        return bytes_;
    }

private:
    // The keys in the order stored, each pointing at the map's own copy of it.
    using Order = std::list<const Key*>;
    struct Entry {
        Shared value;  // shared with the readers still holding it; null for a kept failure
        int64_t size;
        std::optional<CacheClock::time_point> expiresAt;  // nullopt: never expires
        Error failure;
        typename Order::iterator place;
    };

    // One load running for a key, with what its waiters take once it has ended.
    struct Flight {
        bool done = false;
        // Set when the waiters may take it: the value, or a failure not caused by the loading
        // caller's own leaving.
        std::optional<Result<Shared>> result;
    };

    static size_t Reserve(int max) { return max > 0 ? static_cast<size_t>(max) : 0; }

    CacheClock::time_point Now() const { return now_ ? now_() : CacheNow(); }

    // Under `lock`: waits for `flight` to end. Its result when this caller may take it; nothing
    // when the caller is to look again, and its own error when `ctx` ends first. Polled, so a
    // waiter whose client has left stops without a wake-up of its own.
    template <class Fresh>
    Result<std::optional<Result<Shared>>> await(std::unique_lock<std::mutex>& lock,
                                                const Context& ctx, std::shared_ptr<Flight> flight,
                                                Fresh& fresh) {
        ++waiting_;
        while (!flight->done && !ctx.Done()) {
            loaded_.wait_for(lock, std::chrono::milliseconds(50));
        }
        --waiting_;
        if (!flight->done) return Fail(ctx.Err());
        if (!flight->result) return std::nullopt;
        const Result<Shared>& result = *flight->result;
        // A value read before a change the caller already knows of is no answer for it.
        if (result && !fresh(**result)) return std::nullopt;
        return std::optional(result);
    }

    // Ends a load however it ends, so its waiters never wait for good.
    struct LoadDone {
        Cache& cache;
        const Key& key;
        Flight& flight;
        ~LoadDone() {
            {
                std::lock_guard lock(cache.mu_);
                cache.loading_.erase(key);
                flight.done = true;
            }
            cache.loaded_.notify_all();
        }
    };

    // Runs `load` for `key`, which this caller has marked as loading under `flight`, stores its
    // value and hands its result to the waiters.
    template <class Load>
    Result<Shared> loadAndStore(const Context& ctx, const Key& key, Flight& flight, Load&& load) {
        LoadDone done{*this, key, flight};
        auto value = load();
        if (!value) {
            std::lock_guard lock(mu_);
            if (!ctx.Done()) {
                flight.result = Fail(value.error());
                if (keepFailure_ && keepFailure_(value.error())) {
                    keepFailed(key, value.error());
                }
            }
            return Fail(std::move(value.error()));
        }
        auto shared = std::make_shared<const Value>(std::move(*value));
        std::lock_guard lock(mu_);
        store(key, shared, ttl_);
        flight.result = shared;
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

    // Under mu_: marks `key` as loading and reloads it on a thread of its own. Refused a
    // thread, the aged value is handed out once more and the next caller tries again. A failed
    // reload hands nothing on: its waiters load for themselves.
    template <class Load>
    void startRefresh(const Key& key, Load load) {
        if (!stopping_) stopping_ = WithCancel(Context::Background());
        auto flight = std::make_shared<Flight>();
        loading_.emplace(key, flight);
        Refresh& refresh = refreshes_.emplace_back();
        auto started = StartThread(
            [this, key, load = std::move(load), ctx = stopping_->first, &refresh, flight]() mutable {
                auto value = load(ctx);
                Shared shared = value ? std::make_shared<const Value>(std::move(*value)) : nullptr;
                {
                    std::lock_guard lock(mu_);
                    if (shared) {
                        store(key, shared, ttl_);
                        flight->result = shared;
                    }
                    loading_.erase(key);
                    flight->done = true;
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
        flight->done = true;
        loaded_.notify_all();
    }

    bool expired(const Entry& entry) const { return entry.expiresAt && Now() >= *entry.expiresAt; }

    // Under mu_: the live entry under `key`, a kept failure included; an expired one goes.
    const Entry* lookupEntry(const Key& key) {
        auto it = items_.find(key);
        if (it == items_.end()) return nullptr;
        if (expired(it->second)) {
            remove(key);
            return nullptr;
        }
        return &it->second;
    }

    Shared lookup(const Key& key) {
        const Entry* entry = lookupEntry(key);
        return entry ? entry->value : nullptr;
    }

    // Under mu_.
    void store(const Key& key, Shared value, Duration ttl) {
        Entry entry{std::move(value), CacheKeyBytes(key), std::nullopt, {}, {}};
        if (ttl > Duration::zero()) entry.expiresAt = Now() + ttl;
        remove(key);
        if (sizeOf_) entry.size += sizeOf_(*entry.value);
        // An entry larger than the whole budget is not kept; the old one stays gone.
        if (maxBytes_ > 0 && entry.size > maxBytes_) return;
        // Entries past their life go as others come, not only when their own key is read again.
        while (!order_.empty() && expired(items_.find(*order_.front())->second)) {
            remove(*order_.front());
        }
        insert(key, std::move(entry));
    }

    // Under mu_: a failure kept in place of a value, counting its key.
    void keepFailed(const Key& key, const Error& failure) {
        remove(key);
        insert(key, Entry{nullptr, CacheKeyBytes(key), Now() + failureLife_, failure, {}});
    }

    // Under mu_: makes room for `entry` and puts it in as the newest.
    void insert(const Key& key, Entry entry) {
        while (!order_.empty() && (static_cast<int64_t>(order_.size()) >= max_ ||
                                   (maxBytes_ > 0 && bytes_ + entry.size > maxBytes_))) {
            remove(*order_.front());
        }
        bytes_ += entry.size;
        auto [it, added] = items_.emplace(key, std::move(entry));
        it->second.place = order_.insert(order_.end(), &it->first);
    }

    void remove(const Key& key) {
        auto it = items_.find(key);
        if (it == items_.end()) return;
        bytes_ -= it->second.size;
        order_.erase(it->second.place);
        items_.erase(it);
    }

    mutable std::mutex mu_;
    int max_;
    Duration ttl_{};
    int64_t maxBytes_ = 0;
    SizeFunc sizeOf_;
    int64_t bytes_ = 0;
    // Nodes of the map stay where they are, so the order points at their keys.
    std::unordered_map<Key, Entry, Hash> items_;
    Order order_;
    NowFunc now_;
    std::unordered_map<Key, std::shared_ptr<Flight>, Hash> loading_;  // the loads running
    int waiting_ = 0;
    std::function<bool(const Error&)> keepFailure_;
    Duration failureLife_{};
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

// A cache bounded by `max` entries and `maxBytes` of keys and values as `sizeOf` counts them,
// each living `ttl` when that is positive.
template <class Key, class Value, class Hash = std::hash<Key>>
Cache<Key, Value, Hash> NewSizedCache(int max, int64_t maxBytes,
                                      typename Cache<Key, Value, Hash>::SizeFunc sizeOf,
                                      CacheClock::duration ttl = {}) {
    return Cache<Key, Value, Hash>(max, maxBytes, std::move(sizeOf), ttl);
}

}  // namespace vq::util
