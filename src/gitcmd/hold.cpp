/*
 * Counts shared uses and exclusive holds per repository id, with one mutex and one condition
 * variable for all ids. Use and Exclusive count themselves as waiting, sleep until their condition
 * is true, then record the grant and return a Hold. Releasing it goes through release, which
 * undoes the grant and wakes the waiters to check again.
 */
#include "gitcmd/hold.hpp"

#include <utility>

#include "base/thread.hpp"

namespace vq::gitcmd {

const Error ErrRepoBusy("repository in use");

RepoHolds::Hold& RepoHolds::Hold::operator=(Hold&& other) noexcept {
    // Without this check, a self-move would give up the hold it is meant to keep.
    if (this == &other) return *this;
    Release();
    holds_ = std::exchange(other.holds_, nullptr);
    repoID_ = other.repoID_;
    exclusive_ = other.exclusive_;
    return *this;
}

void RepoHolds::Hold::Release() {
    if (holds_ == nullptr) return;
    // Clearing the pointer first makes a second call, or the destructor after it, do nothing, so a
    // use is subtracted once.
    std::exchange(holds_, nullptr)->release(repoID_, exclusive_);
}

Result<RepoHolds::Hold> RepoHolds::Use(const Context& ctx, int64_t repoID) {
    // Registered before the lock is taken: an already ended context runs it at once.
    auto wake = ctx.OnCancel([this] {
        { std::lock_guard lock(mu_); }
        // Having passed through the mutex, this cannot fall between a waiter's check of ctx.Done()
        // and its sleep, where the wake-up would be lost.
        cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    State& state = states_[repoID];
    ++state.usesWaiting;
    if (state.exclusive || state.exclusiveWaiting > 0) AboutToBlock(lock);
    cv_.wait(lock, [&] { return ctx.Done() || (!state.exclusive && state.exclusiveWaiting == 0); });
    --state.usesWaiting;
    // An ended context wins even if the repository has just become free.
    if (ctx.Done()) {
        forget(repoID);
        return Fail(ctx.Err());
    }
    ++state.uses;
    return Hold(this, repoID, false);
}

Result<RepoHolds::Hold> RepoHolds::Exclusive(int64_t repoID, Clock::duration wait) {
    std::unique_lock lock(mu_);
    State& state = states_[repoID];
    ++state.exclusiveWaiting;
    const bool free = cv_.wait_until(lock, Clock::now() + wait,
                                     [&] { return !state.exclusive && state.uses == 0; });
    // With two waiting, one timing out leaves 1, so new uses stay held back.
    --state.exclusiveWaiting;
    if (!free) {
        // The uses held back behind it go on.
        forget(repoID);
        cv_.notify_all();
        return Fail(ErrRepoBusy);
    }
    state.exclusive = true;
    return Hold(this, repoID, true);
}

void RepoHolds::release(int64_t repoID, bool exclusive) {
    {
        std::lock_guard lock(mu_);
        State& state = states_[repoID];
        if (exclusive) {
            state.exclusive = false;
        } else {
            --state.uses;
        }
        forget(repoID);
    }
    // Waiters for all repositories share cv_, so waking just one could pick a thread that still
    // cannot go on.
    cv_.notify_all();
}

void RepoHolds::forget(int64_t repoID) {
    auto it = states_.find(repoID);
    if (it == states_.end()) return;
    const State& state = it->second;
    if (state.uses == 0 && state.usesWaiting == 0 && !state.exclusive &&
        state.exclusiveWaiting == 0) {
        states_.erase(it);
    }
}

}  // namespace vq::gitcmd
