// The holds on repositories: what keeps a rename or deletion from moving a repository's
// directory while something works in it by name. Git takes a push's quarantine and a run its
// checkout at the path it was given, and a directory moved under them comes back at the old
// path as a stray directory that blocks the name, or fails a run half way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "base/context.hpp"
#include "base/error.hpp"

namespace vq::gitcmd {

extern const Error ErrRepoBusy;  // "repository in use"

// Keyed by the repository's row id, which a rename keeps: whoever waited through a rename
// reads the repository's current name once it holds it. Shared for the length of each use of
// a directory by name (a push, a run's reads and checkouts, an image import), exclusive for a
// rename or deletion. A rename or deletion waiting for its turn goes before the uses that
// arrive after it, so a busy repository cannot keep it waiting for good.
class RepoHolds {
public:
    using Clock = std::chrono::steady_clock;

    // Gives the hold back when it goes; an empty one holds nothing.
    class Hold {
    public:
        Hold() = default;
        Hold(Hold&& other) noexcept { *this = std::move(other); }
        Hold& operator=(Hold&& other) noexcept;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { Release(); }
        void Release();

    private:
        friend class RepoHolds;
        Hold(RepoHolds* holds, int64_t repoID, bool exclusive)
            : holds_(holds), repoID_(repoID), exclusive_(exclusive) {}
        RepoHolds* holds_ = nullptr;
        int64_t repoID_ = 0;
        bool exclusive_ = false;
    };

    RepoHolds() = default;
    RepoHolds(const RepoHolds&) = delete;
    RepoHolds& operator=(const RepoHolds&) = delete;

    // A use: waits while a rename or deletion holds the repository or waits for it; the
    // context's error when it ends first. One thread never takes a second use of a repository
    // it holds: a rename waiting between the two would keep the second from coming.
    Result<Hold> Use(const Context& ctx, int64_t repoID);
    // A rename or deletion: waits at most `wait` for the uses in progress to end, then
    // ErrRepoBusy, having changed nothing.
    Result<Hold> Exclusive(int64_t repoID, Clock::duration wait);

private:
    struct State {
        int uses = 0;
        int usesWaiting = 0;
        bool exclusive = false;
        int exclusiveWaiting = 0;
    };
    void release(int64_t repoID, bool exclusive);
    // Drops the entry of a repository nothing holds or waits for; a waiter keeps a reference.
    void forget(int64_t repoID);

    std::mutex mu_;
    std::condition_variable cv_;
    std::map<int64_t, State> states_;
};

}  // namespace vq::gitcmd
