/*
 * Keeps a decaying sum of use per key and lets it decide who may take the one kept slot. Enter
 * tries the shared slots, then the kept one if New accepts the key, and otherwise waits for a
 * shared one. When a Slot ends, the seconds it was held go into the sums of its client and
 * network, which mu_ guards.
 */
#include "base/recent_use.hpp"

#include <algorithm>
#include <cmath>

namespace vq {

namespace {

constexpr auto kHalfLife = std::chrono::seconds(15);
// A key whose uses count for less than this is forgotten.
constexpr double kForgotten = 1.0 / 1024;
// A client or network that held slots for less than this many seconds lately (decayed) is new.
constexpr double kNew = 1;

}  // namespace

double RecentUse::Decayed(double count, std::optional<Clock::time_point> since,
                          Clock::time_point now) {
    if (!since) return count;
    const std::chrono::duration<double> elapsed = now - *since;
    // A count of 8 reads as 4 after 15 s and as 2 after 30 s.
    return count * std::exp2(-elapsed / std::chrono::duration<double>(kHalfLife));
}

void RecentUse::Add(const std::string& key, Clock::time_point now, double amount) {
    // A new key starts at 0 as of now, so the decay below leaves it at 0 and the sum is just the
    // amount.
    auto [it, added] = uses_.try_emplace(key, Use{0, now});
    it->second.count = Decayed(it->second.count, it->second.at, now) + amount;
    it->second.at = now;
}

double RecentUse::Of(const std::string& key, Clock::time_point now) const {
    auto it = uses_.find(key);
    return it == uses_.end() ? 0 : Decayed(it->second.count, it->second.at, now);
}

void RecentUse::Sweep(Clock::time_point now) {
    std::erase_if(uses_, [&](const auto& entry) {
        return Decayed(entry.second.count, entry.second.at, now) < kForgotten;
    });
}

// With 4 slots, 3 are shared and 1 is kept; the shared part never drops below 1.
RecentSlots::RecentSlots(int slots)
    : shared_({.capacity = std::max(1, slots - 1), .perClient = 1}), kept_({.capacity = 1}) {}

bool RecentSlots::New(const ClientKey& key) const {
    // A slot still held is not in the sums yet, as its seconds are added when it ends.
    if (shared_.HeldByClient(key) > 0 || kept_.HeldByClient(key) > 0) return false;
    const auto now = Now();
    std::lock_guard lock(mu_);
    return byClient_.Of(key.client, now) < kNew &&
           (key.network.empty() || byNetwork_.Of(key.network, now) < kNew);
}

RecentSlots::Slot RecentSlots::held(Admission::Holding holding, const ClientKey& key) {
    return Slot(this, key, std::move(holding), Now());
}

void RecentSlots::ended(const Slot& slot) {
    const auto now = Now();
    const double seconds = std::chrono::duration<double>(now - slot.since_).count();
    std::lock_guard lock(mu_);
    // Sweeping at each end keeps the maps from growing with every key ever seen; a use of 1 s is
    // dropped just after 150 s.
    byClient_.Sweep(now);
    byNetwork_.Sweep(now);
    byClient_.Add(slot.key_.client, now, seconds);
    if (!slot.key_.network.empty()) byNetwork_.Add(slot.key_.network, now, seconds);
}

void RecentSlots::Slot::Release() {
    // Null after a move or an earlier Release, so the time is charged once.
    if (slots_ == nullptr) return;
    holding_.Release();
    slots_->ended(*this);
    slots_ = nullptr;
}

Result<RecentSlots::Slot> RecentSlots::Enter(const Context& ctx, const ClientKey& key) {
    if (auto slot = shared_.TryEnter(key)) return held(std::move(*slot), key);
    if (New(key)) {
        if (auto slot = kept_.TryEnter(key)) return held(std::move(*slot), key);
    }
    // This waits for a shared slot alone; the kept one is not tried again.
    auto slot = TRY(shared_.Enter(ctx, key));
    return held(std::move(slot), key);
}

}  // namespace vq
