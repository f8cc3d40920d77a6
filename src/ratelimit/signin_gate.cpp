#include "ratelimit/signin_gate.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vq::ratelimit {

namespace {

// Longer account names share a budget, and longer client keys (no address is as long) a
// client, with those of the same beginning.
constexpr size_t kMaxAccountKey = 256;
constexpr size_t kMaxClientKey = 64;

// Clients remembered only for having been turned away, at most: a flood of new addresses
// makes one each, and past this they are forgotten at once.
constexpr size_t kMaxRemembered = 1 << 16;

// How long a failure keeps its client failing, and the window of the budgets.
constexpr std::chrono::minutes kMinute(1);

// The network of a client key: an IPv4 address's /24, an IPv6 /64's /48; none for a key that
// is no address. Addresses are cheap within one network, networks are not.
std::string networkOf(std::string_view key) {
    std::string text(key);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        reinterpret_cast<unsigned char*>(&v4)[3] = 0;
        char out[INET_ADDRSTRLEN];
        return std::string(inet_ntop(AF_INET, &v4, out, sizeof out)) + "/24";
    }
    if (!text.ends_with("/64")) return "";
    text.resize(text.size() - 3);
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return "";
    std::memset(v6.s6_addr + 6, 0, 10);
    char out[INET6_ADDRSTRLEN];
    return std::string(inet_ntop(AF_INET6, &v6, out, sizeof out)) + "/48";
}

}  // namespace

SignInGate::SignInGate(SignInGateOptions options)
    : options_(options),
      perAccount_(options.perAccount, kMinute, [this] { return now(); }),
      overall_(options.overall, kMinute, [this] { return now(); }) {}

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

void SignInGate::waitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point until) {
    if (testClock_) {
        changed_.wait_for(lock, std::chrono::milliseconds(1));
    } else {
        changed_.wait_until(lock, until);
    }
}

int SignInGate::failures(const Client& client, Clock::time_point now) const {
    return now - client.lastFailure < options_.memory ? client.failures : 0;
}

bool SignInGate::failing(const Client& client, Clock::time_point now) const {
    return client.active > 1 || (client.failures > 0 && now - client.lastFailure < kMinute) ||
           now - client.lastRefusal < kMinute;
}

bool SignInGate::tainted(const Client& client, Clock::time_point now) const {
    if (failures(client, now) > 0) return true;
    auto it = networks_.find(client.network);
    return it != networks_.end() && now - it->second < options_.memory;
}

double SignInGate::asked(const Client& client, Clock::time_point now) const {
    // A client waiting for its check is still asking.
    if (client.active > 0) return client.asked;
    const std::chrono::duration<double> since = now - client.askedAt;
    const auto halfLife = std::chrono::duration<double>(kMinute) / 4;
    return client.asked * std::exp2(-since / halfLife);
}

bool SignInGate::before(const Waiter& a, const Waiter& b, Clock::time_point now) const {
    const Client &ca = *a.client, &cb = *b.client;
    const bool fa = failing(ca, now), fb = failing(cb, now);
    if (fa != fb) return !fa;
    if (fa) {
        const double qa = asked(ca, now), qb = asked(cb, now);
        return qa != qb ? qa < qb : a.arrival < b.arrival;
    }
    const bool ta = tainted(ca, now), tb = tainted(cb, now);
    if (ta != tb) return !ta;
    // A flood's first guesses come in waves: a later check is likelier to be no part of one
    // already waiting.
    return a.arrival > b.arrival;
}

int SignInGate::failingSlots() const {
    return std::max(1, options_.running - 1);
}

bool SignInGate::afford(const Waiter& waiter, Clock::time_point now) {
    Client& client = *waiter.client;
    // Decided as the check starts, when the client's checks before it have ended: checks
    // sent at once get no more free ones than checks sent one by one.
    const int failed = failures(client, now);
    if (failed == 0) client.quietCheckUsed = false;
    if (failed < options_.freeFailures) return true;
    if (!client.quietCheckUsed && now - client.lastFailure >= kMinute) {
        client.quietCheckUsed = true;
        return true;
    }
    return perAccount_.Allow(waiter.account) && overall_.Allow("");
}

std::optional<SignInGate::Turn> SignInGate::Enter(std::string_view clientKey,
                                                  std::string_view account) {
    clientKey = clientKey.substr(0, kMaxClientKey);
    std::unique_lock lock(mu_);
    const auto now = this->now();
    sweep(now);
    auto [it, added] = clients_.try_emplace(std::string(clientKey));
    Client* client = &it->second;
    if (added) {
        client->key = it->first;
        client->network = networkOf(clientKey);
    }
    client->asked = asked(*client, now) + 1;
    ++client->active;
    Waiter waiter{client, std::string(account.substr(0, kMaxAccountKey)), arrivals_++};
    const auto refuse = [&] {
        const auto end = this->now();
        --client->active;
        client->askedAt = end;
        // Else a guesser turned away would come back as a newcomer at once. Budgets turn
        // away only clients that are failing or have had their check after a quiet minute.
        if (waiter.state != State::unpaid && clients_.size() <= kMaxRemembered) {
            client->lastRefusal = end;
        }
        forgetIfIdle(client, end);
        return std::nullopt;
    };

    // Those waiting cannot start now (startWaiting started all that could), so a check that
    // can skips them.
    const bool startsNow =
        running_ < options_.running && (!failing(*client, now) || runningFailing_ < failingSlots());
    if (!startsNow && waiters_.size() >= options_.waiting) {
        if (waiters_.empty()) return refuse();
        auto last = std::max_element(waiters_.begin(), waiters_.end(),
                                     [&](Waiter* a, Waiter* b) { return before(*a, *b, now); });
        if (!before(waiter, **last, now)) return refuse();
        (*last)->state = State::refused;
        waiters_.erase(last);
        changed_.notify_all();
    }
    waiters_.push_back(&waiter);
    startWaiting(now);
    const auto deadline = now + options_.maxWait;
    while (waiter.state == State::waiting && this->now() < deadline) waitUntil(lock, deadline);
    if (waiter.state == State::running) return Turn(this, client, waiter.failing);
    if (waiter.state == State::waiting) std::erase(waiters_, &waiter);
    return refuse();
}

void SignInGate::startWaiting(Clock::time_point now) {
    bool changed = false;
    while (running_ < options_.running) {
        const bool failingFull = runningFailing_ >= failingSlots();
        Waiter* next = nullptr;
        for (Waiter* w : waiters_) {
            if (failingFull && failing(*w->client, now)) continue;
            if (next == nullptr || before(*w, *next, now)) next = w;
        }
        if (next == nullptr) break;
        std::erase(waiters_, next);
        changed = true;
        if (!afford(*next, now)) {
            next->state = State::unpaid;
            continue;
        }
        next->state = State::running;
        next->failing = failing(*next->client, now);
        ++running_;
        if (next->failing) ++runningFailing_;
    }
    if (changed) changed_.notify_all();
}

void SignInGate::release(const Turn& turn) {
    std::lock_guard lock(mu_);
    const auto now = this->now();
    Client* client = turn.client_;
    --running_;
    if (turn.failing_) --runningFailing_;
    --client->active;
    client->askedAt = now;
    if (turn.succeeded_) {
        client->failures = 0;
        client->quietCheckUsed = false;
        client->lastRefusal = {};
    } else {
        client->failures = failures(*client, now) + 1;
        client->lastFailure = now;
        if (!client->network.empty()) networks_[client->network] = now;
    }
    startWaiting(now);
    forgetIfIdle(client, now);
}

void SignInGate::sweep(Clock::time_point now) {
    if (now < nextSweep_) return;
    std::erase_if(clients_, [&](const auto& entry) { return idle(entry.second, now); });
    std::erase_if(networks_,
                  [&](const auto& entry) { return now - entry.second >= options_.memory; });
    nextSweep_ = now + kMinute;
}

bool SignInGate::idle(const Client& client, Clock::time_point now) const {
    return client.active == 0 && failures(client, now) == 0 && now - client.lastRefusal >= kMinute;
}

void SignInGate::forgetIfIdle(Client* client, Clock::time_point now) {
    if (idle(*client, now)) clients_.erase(clients_.find(client->key));
}

size_t SignInGate::Waiting() const {
    std::lock_guard lock(mu_);
    return waiters_.size();
}

}  // namespace vq::ratelimit
