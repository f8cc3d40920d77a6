#include "ratelimit/signin_gate.hpp"

#include <algorithm>

namespace vq::ratelimit {

namespace {

// Longer account names share a budget with those of the same beginning.
constexpr size_t kMaxAccountKey = 256;

}  // namespace

SignInGate::SignInGate(SignInGateOptions options)
    : options_(options),
      perAccount_(options.perAccount, std::chrono::minutes(1)),
      overall_(options.overall, std::chrono::minutes(1)) {}

SignInGate::Turn::~Turn() {
    if (gate_ != nullptr) gate_->release(*this);
}

int SignInGate::recentAttempts(const Client& client, Clock::time_point now) const {
    return now - client.lastAttempt < options_.memory ? client.attempts : 0;
}

int SignInGate::recentFailures(const Client& client, Clock::time_point now) const {
    return now - client.lastFailure < options_.memory ? client.failures : 0;
}

bool SignInGate::trying(const Client& client, Clock::time_point now) const {
    return recentAttempts(client, now) > 1 || recentFailures(client, now) > 0;
}

int SignInGate::tryingSlots() const {
    return std::max(1, options_.running - 1);
}

bool SignInGate::before(const Waiter& a, const Waiter& b, Clock::time_point now) const {
    const int ra = recentAttempts(*a.client, now), rb = recentAttempts(*b.client, now);
    return ra != rb ? ra < rb : a.arrival < b.arrival;
}

std::optional<SignInGate::Turn> SignInGate::Enter(std::string_view clientKey,
                                                  std::string_view account) {
    std::unique_lock lock(mu_);
    const auto now = Clock::now();
    if (now > nextSweep_) {
        std::erase_if(clients_, [&](const auto& entry) { return idle(entry.second, now); });
        nextSweep_ = now + std::chrono::minutes(1);
    }
    auto [it, added] = clients_.try_emplace(std::string(clientKey));
    Client* client = &it->second;
    client->key = it->first;
    ++client->active;
    client->attempts = recentAttempts(*client, now) + 1;
    client->lastAttempt = now;
    const auto refuse = [&] {
        --client->active;
        forgetIfIdle(client, Clock::now());
        return std::nullopt;
    };
    if (recentFailures(*client, now) >= options_.freeFailures &&
        (!perAccount_.Allow(account.substr(0, kMaxAccountKey)) || !overall_.Allow(""))) {
        return refuse();
    }
    // Those waiting cannot start now (startWaiting started all that could), so a check that
    // can skips them.
    const bool startsNow =
        running_ < options_.running && (!trying(*client, now) || runningTrying_ < tryingSlots());
    if (!startsNow && waiters_.size() >= options_.waiting) {
        if (waiters_.empty()) return refuse();
        auto last = std::max_element(waiters_.begin(), waiters_.end(),
                                     [&](Waiter* a, Waiter* b) { return before(*a, *b, now); });
        if (recentAttempts(*client, now) >= recentAttempts(*(*last)->client, now)) {
            return refuse();
        }
        (*last)->state = State::refused;
        waiters_.erase(last);
        changed_.notify_all();
    }
    Waiter waiter{client, arrivals_++};
    waiters_.push_back(&waiter);
    startWaiting(now);
    changed_.wait_until(lock, now + options_.maxWait,
                        [&] { return waiter.state != State::waiting; });
    if (waiter.state == State::running) return Turn(this, client, waiter.trying);
    if (waiter.state == State::waiting) std::erase(waiters_, &waiter);
    return refuse();
}

void SignInGate::startWaiting(Clock::time_point now) {
    bool started = false;
    while (running_ < options_.running) {
        const bool tryingFull = runningTrying_ >= tryingSlots();
        Waiter* next = nullptr;
        for (Waiter* w : waiters_) {
            if (tryingFull && trying(*w->client, now)) continue;
            if (next == nullptr || before(*w, *next, now)) next = w;
        }
        if (next == nullptr) break;
        next->state = State::running;
        next->trying = trying(*next->client, now);
        std::erase(waiters_, next);
        ++running_;
        if (next->trying) ++runningTrying_;
        started = true;
    }
    if (started) changed_.notify_all();
}

void SignInGate::release(const Turn& turn) {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    Client* client = turn.client_;
    --running_;
    if (turn.trying_) --runningTrying_;
    --client->active;
    if (turn.succeeded_) {
        client->attempts = 0;
        client->failures = 0;
    } else {
        client->failures = recentFailures(*client, now) + 1;
        client->lastFailure = now;
    }
    startWaiting(now);
    forgetIfIdle(client, now);
}

bool SignInGate::idle(const Client& client, Clock::time_point now) const {
    return client.active == 0 && recentAttempts(client, now) == 0 &&
           recentFailures(client, now) == 0;
}

void SignInGate::forgetIfIdle(Client* client, Clock::time_point now) {
    if (idle(*client, now)) clients_.erase(clients_.find(client->key));
}

size_t SignInGate::Waiting() const {
    std::lock_guard lock(mu_);
    return waiters_.size();
}

}  // namespace vq::ratelimit
