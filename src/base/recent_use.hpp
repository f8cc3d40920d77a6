// How much each key (an account, a network) used something costly lately: a use counts one,
// and half as much each quarter of a minute after. A key that stopped a while ago counts as
// new again, while one that goes on is known for it however little it holds between uses.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/admission.hpp"

namespace vq {

class RecentUse {
public:
    using Clock = std::chrono::steady_clock;

    // `count` uses at `since` (none: never), as they count at `now`.
    static double Decayed(double count, std::optional<Clock::time_point> since,
                          Clock::time_point now);

    void Add(const std::string& key, Clock::time_point now);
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
// comes from): one is kept for clients and networks that used none lately, so that a few
// accounts running work back to back, holding nothing between runs, never keep a newcomer
// waiting behind them. The others are shared out one to a client.
class RecentSlots {
public:
    explicit RecentSlots(int slots);

    // Waits for a slot; the context's error when it ends first.
    Result<Admission::Holding> Enter(const Context& ctx, const ClientKey& key);
    // Whether the key's client and network count as new now.
    bool New(const ClientKey& key) const;

    // The clock, for tests.
    std::function<RecentUse::Clock::time_point()> Now = RecentUse::Clock::now;

private:
    Admission::Holding used(Admission::Holding slot, const ClientKey& key);

    Admission shared_;
    Admission kept_;
    mutable std::mutex mu_;
    RecentUse byClient_;
    RecentUse byNetwork_;
};

}  // namespace vq
