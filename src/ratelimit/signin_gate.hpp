// The gate that password checks at sign-in pass (the sign-in form, git's and the registry's
// Basic authentication). A check is a key derivation of 64 MiB and about a fifth of a
// CPU-second, so a few addresses, each within its own rate limit, could otherwise keep the
// derivations busy for seconds and queue everyone's sign-in behind their guesses. The gate
// bounds that work and chooses whose check runs next. It knows a client (a rate-limit key: an
// address, or an IPv6 /64) by the checks it asked for and the checks it failed since its last
// success, each remembered for a while after the last one.
//
// - Checks run a few at a time, and those of clients that are trying their luck (more than
//   one check asked for, or one failed) one fewer: a client that is not is never queued behind
//   them. The waiting ones run in order of how many checks their client asked for.
// - Few checks wait. A newcomer better placed than the last waiter takes its place, and the
//   last is refused; otherwise the newcomer is refused. A check also gives up after maxWait.
// - A client's first few failures are its own. Past them its checks are paid from a budget per
//   account and one for all accounts together, each a number of checks a minute; past either a
//   check is refused at once, before any derivation. So failing clients cannot make sign-ins
//   cost much, and since a client that has not been failing never pays, no flood of wrong
//   guesses can spend a budget that locks it out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ratelimit/ratelimit.hpp"

namespace vq::ratelimit {

struct SignInGateOptions {
    int running = 2;  // checks under way at once, as many as the derivation slots
    size_t waiting = 8;
    std::chrono::milliseconds maxWait = std::chrono::seconds(10);
    int freeFailures = 2;
    std::chrono::milliseconds memory = std::chrono::minutes(15);
    int64_t perAccount = 10;  // paid checks a minute for one account
    int64_t overall = 30;     // paid checks a minute for all accounts together
};

class SignInGate {
    struct Client;

public:
    using Clock = std::chrono::steady_clock;

    explicit SignInGate(SignInGateOptions options = {});

    // A check's place among those running. Unless Succeeded is called, the check counts as
    // failed when the turn ends. A default turn passes no gate and records nothing.
    class Turn {
    public:
        Turn() = default;
        Turn(Turn&& other) noexcept
            : gate_(std::exchange(other.gate_, nullptr)),
              client_(other.client_),
              trying_(other.trying_),
              succeeded_(other.succeeded_) {}
        Turn& operator=(Turn&&) = delete;
        ~Turn();

        void Succeeded() { succeeded_ = true; }

    private:
        friend class SignInGate;
        Turn(SignInGate* gate, Client* client, bool trying)
            : gate_(gate), client_(client), trying_(trying) {}
        SignInGate* gate_ = nullptr;
        Client* client_ = nullptr;
        bool trying_ = false;
        bool succeeded_ = false;
    };

    // Waits until a check of `account`'s password for `client` may run; none when it is
    // refused.
    std::optional<Turn> Enter(std::string_view client, std::string_view account);

    // Checks waiting now.
    size_t Waiting() const;

private:
    struct Client {
        std::string key;
        int active = 0;  // checks running or waiting
        int attempts = 0;
        Clock::time_point lastAttempt{};
        int failures = 0;
        Clock::time_point lastFailure{};
    };
    enum class State { waiting, running, refused };
    struct Waiter {
        Client* client;
        uint64_t arrival;
        State state = State::waiting;
        bool trying = false;  // counted as such while it runs
    };

    int recentAttempts(const Client& client, Clock::time_point now) const;
    int recentFailures(const Client& client, Clock::time_point now) const;
    bool trying(const Client& client, Clock::time_point now) const;
    // Checks of clients that are trying their luck under way at once.
    int tryingSlots() const;
    // Whether waiter `a` runs before waiter `b`.
    bool before(const Waiter& a, const Waiter& b, Clock::time_point now) const;
    // Starts waiting checks while there is room to run them; under mu_.
    void startWaiting(Clock::time_point now);
    void release(const Turn& turn);
    // Whether the client has nothing under way and nothing to remember.
    bool idle(const Client& client, Clock::time_point now) const;
    void forgetIfIdle(Client* client, Clock::time_point now);

    const SignInGateOptions options_;
    Limiter perAccount_;
    Limiter overall_;
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::unordered_map<std::string, Client> clients_;
    std::vector<Waiter*> waiters_;
    int running_ = 0;
    int runningTrying_ = 0;
    uint64_t arrivals_ = 0;
    Clock::time_point nextSweep_{};
};

}  // namespace vq::ratelimit
