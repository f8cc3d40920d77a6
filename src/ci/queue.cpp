/*
 * Decides when a run starts and gives it a thread. enqueue adds an id to the waiting list, and
 * pumpQueue moves ids from there into running_ while there is room, with one detached thread for
 * each. The list, the running slots and the thread count are shared under mu_. A run that throws
 * is marked failed, its slot is freed and the queue is pumped again.
 */
#include <algorithm>
#include <filesystem>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "ci/internal.hpp"
#include "ci/runner.hpp"
#include "ci/statements.hpp"
#include "config/config.hpp"
#include "db/db.hpp"

namespace vq::ci {

// At least 1, since a limit of 0 would keep pumpQueue from starting anything.
size_t Runner::maxConcurrent() const {
    return static_cast<size_t>(std::max<int64_t>(1, cfg_.CIMaxConcurrent));
}

void Runner::enqueue(const Context& ctx, int64_t runID) {
    {
        std::lock_guard lock(mu_);
        queue_.push_back(runID);
        // The new run is already counted: with a limit of 2 and one running, the first to wait
        // makes 2 and is not marked, the next makes 3 and is.
        if (running_.size() + queue_.size() > maxConcurrent()) {
            execSQL(ctx, sql::setRunQueued, {runID});
        }
    }
    // Called after the lock is released, because pumpQueue takes mu_ itself.
    pumpQueue();
}

void Runner::pumpQueue() {
    for (;;) {
        int64_t runID = 0;
        std::shared_ptr<task> slot;
        Context runCtx = Context::Background();
        {
            std::lock_guard lock(mu_);
            if (closing_ || staleSweep_ || queue_.empty() || running_.size() >= maxConcurrent()) {
                return;
            }
            runID = queue_.front();
            queue_.pop_front();
            // No request or push may end a run: only its own cancel function does.
            auto [ctx, cancel] = WithCancel(Context::Background());
            runCtx = ctx;
            slot = std::make_shared<task>();
            slot->cancel = cancel;
            // Slot and thread are counted before the thread starts, so the limit holds at once and
            // the destructor waits for it.
            running_[runID] = slot;
            ++threads_;
        }
        auto started = StartDetached([this, runCtx, runID, slot] {
            spawnRun(runCtx, runID, slot);
            // The last touch of the runner: its destructor may go on once this is done.
            std::lock_guard lock(mu_);
            --threads_;
            threadsDone_.notify_all();
        });
        if (!started) {
            Log("[ci] run {} panicked: {}", runID, started.error());
            // No thread will clean up, so its duties are done here.
            finishSlot(runID, slot);
            execSQL(Context::Background(), sql::failUnfinishedRun, {db::NowISO(), runID});
            std::lock_guard lock(mu_);
            --threads_;
            threadsDone_.notify_all();
            return;
        }
    }
}

void Runner::spawnRun(const Context& ctx, int64_t runID, const std::shared_ptr<task>& slot) {
    execSQL(ctx, sql::setRunPending, {runID});
    std::string breakdown;
    try {
        callRunHook(runID);
        executeRun(ctx, runID, slot);
        return;
    } catch (const std::exception& e) {
        breakdown = e.what();
    } catch (...) {
        breakdown = "unknown exception";
    }
    Log("[ci] run {} panicked: {}", runID, maskForLog(Context::Background(), runID, breakdown));
    // The slot must be free before pumpQueue counts the running ones.
    finishSlot(runID, slot);
    execSQL(Context::Background(), sql::failUnfinishedRun, {db::NowISO(), runID});
    pumpQueue();
}

void Runner::finishSlot(int64_t runID, const std::shared_ptr<task>& slot) {
    std::lock_guard lock(mu_);
    auto it = running_.find(runID);
    // Erases only the caller's own slot, not another registered under the same id.
    if (it != running_.end() && it->second == slot) running_.erase(it);
}

void Runner::setContainer(task& slot, const std::string& containerID) {
    std::lock_guard lock(mu_);
    slot.containerID = containerID;
}

int Runner::QueuePosition(int64_t runID) {
    std::lock_guard lock(mu_);
    auto it = std::find(queue_.begin(), queue_.end(), runID);
    if (it == queue_.end()) return 0;
    // Positions start at 1, so 0 means not waiting.
    return static_cast<int>(it - queue_.begin()) + 1;
}

bool Runner::Active(int64_t runID) {
    std::lock_guard lock(mu_);
    return running_.contains(runID);
}

void Runner::pruneHistory(const Context& ctx, int64_t repoID) {
    auto finished = queryIDs(ctx, sql::finishedRunIDs, {repoID});
    if (!finished) return;
    auto keep = static_cast<size_t>(std::max<int64_t>(1, cfg_.CIMaxHistory));
    // Also keeps the id list below from being empty, which would make the statement malformed.
    if (finished->size() <= keep) return;
    std::string list = "(";
    std::vector<db::Arg> args;
    // The first `keep` ids in query order stay; with 5 finished and 3 kept, two go and the list
    // reads `(?, ?)`.
    for (size_t i = keep; i < finished->size(); ++i) {
        int64_t id = (*finished)[i];
        std::error_code ignored;
        std::filesystem::remove_all(artifactDir(id), ignored);
        list += args.empty() ? "?" : ", ?";
        args.push_back(id);
    }
    list += ")";
    execSQL(ctx, std::string(sql::deleteRunsIn) + list, args);
}

}  // namespace vq::ci
