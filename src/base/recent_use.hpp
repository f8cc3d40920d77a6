// How much each key (an account, a network) used something costly lately: a use counts its
// amount (one, or the seconds it held a slot), and half as much each quarter of a minute after.
// A key that stopped a while ago counts as new again, while one that goes on is known for it
// however little it holds between uses.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/admission.hpp"

namespace vq {

class RecentUse {
public:
    using Clock = std::chrono::steady_clock;

    // `count` uses at `since` (none: never), as they count at `now`.
    static double Decayed(double count, std::optional<Clock::time_point> since,
                          Clock::time_point now);

    void Add(const std::string& key, Clock::time_point now, double amount = 1);
    double Of(const std::string& key, Clock::time_point now) const;
    // Forgets the keys whose use has all but gone.
    void Sweep(Clock::time_point now);

private:
    struct Use {
        double count = 0;
        Clock::time_point at;
    };
    std::unordered_map<std::string, Use> uses_;
};

// Slots of costly work charged to a client and its network (an account and the network it
// comes from): one is kept for clients and networks that held slots for under a second lately
// (by the seconds each held one, decayed as above), so that a few accounts running long work
// back to back, holding nothing between runs, never keep a light user waiting behind them. The
// others are shared out one to a client.
class RecentSlots {
public:
    explicit RecentSlots(int slots);

    // A slot held; its time is counted against its client and network when it ends.
    class Slot {
    public:
        Slot(Slot&& other) noexcept
            : slots_(std::exchange(other.slots_, nullptr)),
              key_(std::move(other.key_)),
              holding_(std::move(other.holding_)),
              since_(other.since_) {}
        Slot& operator=(Slot&&) = delete;
        ~Slot() { Release(); }
        void Release();

    private:
        friend class RecentSlots;
        Slot(RecentSlots* slots, ClientKey key, Admission::Holding holding,
             RecentUse::Clock::time_point since)
            : slots_(slots), key_(std::move(key)), holding_(std::move(holding)), since_(since) {}
        RecentSlots* slots_ = nullptr;
        ClientKey key_;
        Admission::Holding holding_;
        RecentUse::Clock::time_point since_;
    };

    // Waits for a slot; the context's error when it ends first.
    Result<Slot> Enter(const Context& ctx, const ClientKey& key);
    // Whether the key's client and network count as new now: holding none, and having held
    // slots for under a second lately.
    bool New(const ClientKey& key) const;

    // The clock, for tests.
    std::function<RecentUse::Clock::time_point()> Now = RecentUse::Clock::now;

private:
    Slot held(Admission::Holding holding, const ClientKey& key);
    void ended(const Slot& slot);

    Admission shared_;
    Admission kept_;
    mutable std::mutex mu_;
    RecentUse byClient_;
    RecentUse byNetwork_;
};

}  // namespace vq
