#include "ratelimit/signin_gate.hpp"

#include <algorithm>

#include "base/thread.hpp"

namespace vq::ratelimit {

namespace {

// Longer account names share a budget, and longer client keys (no address is as long) a
// client, with those of the same beginning.
constexpr size_t kMaxAccountKey = 256;
constexpr size_t kMaxClientKey = 64;

// The accounts a network is remembered to have failed for, at most.
constexpr size_t kMaxAccountsPerNetwork = 1024;

// How long a failure keeps its client failing, and the window of the budgets.
constexpr std::chrono::minutes kMinute(1);

}  // namespace

SignInGate::SignInGate(SignInGateOptions options)
    : options_(options),
      perAccount_(options.perAccount, kMinute, [this] { return now(); }),
      overall_(options.overall, kMinute, [this] { return now(); }),
      derivations_({.capacity = options.running, .perClient = 1}) {}

SignInGate::Turn::~Turn() {
    if (gate_ != nullptr) gate_->release(*this);
}

void SignInGate::SetClock(std::function<Clock::time_point()> now) {
    std::lock_guard lock(mu_);
    testClock_ = std::move(now);
}

SignInGate::Clock::time_point SignInGate::now() const {
    return testClock_ ? testClock_() : Clock::now();
}

void SignInGate::waitUntil(std::unique_lock<std::mutex>& lock, Time until) {
    // Under the lock, lest a change between a check and this wait be missed: the pool's hook
    // never takes the gate's lock.
    AboutToBlock();
    if (testClock_) {
        changed_.wait_for(lock, std::chrono::milliseconds(1));
    } else if (!until) {
        changed_.wait(lock);
    } else {
        changed_.wait_until(lock, *until);
    }
}

int SignInGate::failures(const Client& client, Clock::time_point now) const {
    return within(client.lastFailure, options_.memory, now) ? client.failures : 0;
}

int SignInGate::failures(const Network* network, Clock::time_point now) const {
    return network != nullptr && within(network->lastFailure, options_.memory, now)
               ? network->failures
               : 0;
}

SignInGate::Network* SignInGate::networkOf(const Client& client) {
    auto it = networks_.find(client.network);
    return it == networks_.end() ? nullptr : &it->second;
}

const SignInGate::Network* SignInGate::networkOf(const Client& client) const {
    auto it = networks_.find(client.network);
    return it == networks_.end() ? nullptr : &it->second;
}

bool SignInGate::failing(const Client& client, Clock::time_point now) const {
    const Network* network = networkOf(client);
    return client.active > 1 || (client.failures > 0 && within(client.lastFailure, kMinute, now)) ||
           (network != nullptr && network->failures > 0 &&
            within(network->lastFailure, kMinute, now));
}

int SignInGate::standing(const Waiter& waiter, Clock::time_point now) const {
    const Client& client = *waiter.client;
    const Network* network = networkOf(client);
    int standing = failures(client, now) + failures(network, now);
    // From its first check under way on, a network's other checks stand behind it.
    if (network != nullptr) {
        const auto& arrivals = network->arrivals;
        if (!arrivals.empty() && *arrivals.begin() < waiter.arrival) ++standing;
    } else if (client.active > 1) {
        ++standing;
    }
    return standing;
}

bool SignInGate::refusable(const Client& client, Clock::time_point now) const {
    return failures(client, now) > 0 || failures(networkOf(client), now) > 0;
}

double SignInGate::accountUse(const Waiter& waiter, Clock::time_point now) const {
    return accounts_.Of(waiter.account, now);
}

double SignInGate::asked(const Client& client, Clock::time_point now) const {
    // A client waiting for its check is still asking.
    if (client.active > 0) return client.asked;
    return RecentUse::Decayed(client.asked, client.askedAt, now);
}

bool SignInGate::before(const Waiter& a, const Waiter& b, Clock::time_point now) const {
    const int sa = standing(a, now), sb = standing(b, now);
    if (sa != sb) return sa < sb;
    const double useA = accountUse(a, now), useB = accountUse(b, now);
    if (useA != useB) return useA < useB;
    const double qa = asked(*a.client, now), qb = asked(*b.client, now);
    if (qa != qb) return qa < qb;
    return a.arrival < b.arrival;
}

int SignInGate::failingSlots() const {
    return std::max(1, options_.running - 1);
}

bool SignInGate::afford(Waiter& waiter, Clock::time_point now) {
    Client& client = *waiter.client;
    Network* network = networkOf(client);
    // Decided as the check starts, when the client's checks before it have ended: checks
    // sent at once get no more free ones than checks sent one by one, so one of its checks
    // still running counts as failed.
    const int failed = failures(client, now);
    if (failed == 0) client.quietCheckUsed = false;
    if (client.running == 0) {
        bool accountFailedHere = false;
        if (network != nullptr) {
            auto it = network->failedAccounts.find(waiter.account);
            accountFailedHere =
                it != network->failedAccounts.end() && now - it->second < options_.memory;
        }
        if (failed < options_.freeFailures && !accountFailedHere) {
            if (network == nullptr) return true;
            if (network->failedAccounts.size() >= kMaxAccountsPerNetwork) {
                std::erase_if(network->failedAccounts, [&](const auto& entry) {
                    return now - entry.second >= options_.memory;
                });
            }
            // Marked as it starts, so that the network's other addresses pay meanwhile; a
            // network past its bound pays for every check.
            if (network->failedAccounts.size() < kMaxAccountsPerNetwork) {
                network->failedAccounts[waiter.account] = now;
                waiter.marked = true;
                return true;
            }
        }
        if (failed > 0 && !client.quietCheckUsed && !within(client.lastFailure, kMinute, now)) {
            client.quietCheckUsed = true;
            return true;
        }
    }
    return perAccount_.Allow(waiter.account) && overall_.Allow("");
}

std::optional<SignInGate::Turn> SignInGate::Enter(const Context& ctx, const ClientKey& key,
                                                  std::string_view account) {
    const std::string_view clientKey = std::string_view(key.client).substr(0, kMaxClientKey);
    // Registered before the lock is taken: an already ended context runs it at once.
    auto wake = ctx.OnCancel([this] {
        { std::lock_guard lock(mu_); }
        changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    const auto now = this->now();
    sweep(now);
    auto [it, added] = clients_.try_emplace(std::string(clientKey));
    Client* client = &it->second;
    if (added) {
        client->key = it->first;
        client->network = key.network.substr(0, kMaxClientKey);
    }
    client->asked = asked(*client, now) + 1;
    ++client->active;
    Waiter waiter{.client = client,
                  .account = std::string(account.substr(0, kMaxAccountKey)),
                  .arrival = arrivals_++,
                  .state = State::waiting,
                  .failing = false,
                  .slot = {}};
    if (!client->network.empty()) networks_[client->network].arrivals.insert(waiter.arrival);
    // Being turned away marks nothing: the client stands as it stood.
    const auto refuse = [&] {
        const auto end = this->now();
        leave(client, waiter.arrival);
        client->askedAt = end;
        forgetIfIdle(client, end);
        changed_.notify_all();
        return std::nullopt;
    };

    // Those waiting cannot start now (startWaiting started all that could), so a check that
    // can skips them. Only checks of clients whose failures (or their network's) are remembered
    // count against the waiting room.
    const bool startsNow = derivations_.Admits(keyOf(*client), 1) &&
                           (!failing(*client, now) || runningFailing_ < failingSlots());
    if (!startsNow && refusable(*client, now)) {
        std::vector<Waiter*> refusables;
        for (Waiter* w : waiters_) {
            if (refusable(*w->client, now)) refusables.push_back(w);
        }
        if (refusables.size() >= options_.waiting) {
            if (refusables.empty()) return refuse();
            auto last = std::max_element(refusables.begin(), refusables.end(),
                                         [&](Waiter* a, Waiter* b) { return before(*a, *b, now); });
            if (!before(waiter, **last, now)) return refuse();
            (*last)->state = State::refused;
            std::erase(waiters_, *last);
            changed_.notify_all();
        }
    }
    waiters_.push_back(&waiter);
    startWaiting(now);
    const auto deadline = now + options_.maxWait;
    for (;;) {
        if (waiter.state != State::waiting || ctx.Done()) break;
        const bool mayGiveUp = refusable(*client, this->now());
        if (mayGiveUp && this->now() >= deadline) break;
        waitUntil(lock, mayGiveUp ? Time(deadline) : std::nullopt);
    }
    if (waiter.state == State::running) {
        return Turn(this, client, waiter.account, waiter.arrival, waiter.failing, waiter.marked,
                    std::move(waiter.slot));
    }
    if (waiter.state == State::waiting) std::erase(waiters_, &waiter);
    return refuse();
}

void SignInGate::startWaiting(Clock::time_point now) {
    bool changed = false;
    for (;;) {
        const bool failingFull = runningFailing_ >= failingSlots();
        Waiter* next = nullptr;
        for (Waiter* w : waiters_) {
            if (failingFull && failing(*w->client, now)) continue;
            if (!derivations_.Admits(keyOf(*w->client), 1)) continue;
            if (next == nullptr || before(*w, *next, now)) next = w;
        }
        if (next == nullptr) break;
        std::erase(waiters_, next);
        changed = true;
        if (!afford(*next, now)) {
            next->state = State::unpaid;
            continue;
        }
        // Admitted a moment ago, under the gate's lock.
        next->slot = std::move(*derivations_.TryEnter(keyOf(*next->client)));
        next->state = State::running;
        next->failing = failing(*next->client, now);
        ++next->client->running;
        accounts_.Add(next->account, now);
        if (next->failing) ++runningFailing_;
    }
    if (changed) changed_.notify_all();
}

void SignInGate::leave(Client* client, uint64_t arrival) {
    --client->active;
    if (auto it = networks_.find(client->network); it != networks_.end()) {
        it->second.arrivals.erase(arrival);
    }
}

void SignInGate::release(Turn& turn) {
    std::lock_guard lock(mu_);
    const auto now = this->now();
    Client* client = turn.client_;
    turn.slot_.Release();
    if (turn.failing_) --runningFailing_;
    leave(client, turn.arrival_);
    --client->running;
    client->askedAt = now;
    Network* network = networkOf(*client);
    if (turn.succeeded_) {
        if (network != nullptr) {
            network->failures = std::max(0, failures(network, now) - failures(*client, now));
            network->failedAccounts.erase(turn.account_);
        }
        client->failures = 0;
        client->lastFailure.reset();
        client->quietCheckUsed = false;
    } else {
        client->failures = failures(*client, now) + 1;
        client->lastFailure = now;
        if (network != nullptr) {
            network->failures = failures(network, now) + 1;
            network->lastFailure = now;
            if (turn.marked_ ||
                network->failedAccounts.size() < kMaxAccountsPerNetwork) {
                network->failedAccounts[turn.account_] = now;
            }
        }
    }
    startWaiting(now);
    forgetIfIdle(client, now);
    // The client's standing changed: a waiter of its may give up now.
    changed_.notify_all();
}

void SignInGate::sweep(Clock::time_point now) {
    if (nextSweep_ && now < *nextSweep_) return;
    std::erase_if(clients_, [&](const auto& entry) { return idle(entry.second, now); });
    accounts_.Sweep(now);
    std::erase_if(networks_, [&](const auto& entry) {
        return entry.second.arrivals.empty() && !within(entry.second.lastFailure, options_.memory, now);
    });
    nextSweep_ = now + kMinute;
}

bool SignInGate::idle(const Client& client, Clock::time_point now) const {
    return client.active == 0 && failures(client, now) == 0;
}

void SignInGate::forgetIfIdle(Client* client, Clock::time_point now) {
    if (idle(*client, now)) clients_.erase(clients_.find(client->key));
}

size_t SignInGate::Waiting() const {
    std::lock_guard lock(mu_);
    return waiters_.size();
}

}  // namespace vq::ratelimit
