#include <algorithm>
#include <filesystem>
#include <set>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "ci/build.hpp"
#include "ci/internal.hpp"
#include "ci/runner.hpp"
#include "ci/statements.hpp"
#include "config/config.hpp"
#include "db/db.hpp"

namespace vq::ci {

const Error ErrRunNotFinished("run is not finished");

namespace {

using namespace std::chrono_literals;

constexpr auto stopWait = 30s;
// The queue waits for the start-up sweep: it must end on an engine that accepts and never
// answers.
constexpr auto staleSweepLimit = 60s;

void removeDirectory(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

}  // namespace

// A run cut short by the last process's end may hold an artifact copied in part (its row
// comes after the file), or rows whose files a retry had removed already: files and rows are
// made to agree, so neither half is kept.
void Runner::settleArtifacts(const Context& ctx, int64_t runID) {
    const std::string dir = artifactDir(runID);
    auto rows = db_.QueryAll(ctx, sql::runArtifactNames, {runID},
                             [](const db::RowScanner& r) -> Result<std::string> {
                                 std::string name;
                                 TRY(r.Scan(name));
                                 return name;
                             });
    if (!rows) {
        Log("[ci] run {}: artifacts: {}", runID, rows.error());
        return;
    }
    const std::set<std::string> named(rows->begin(), rows->end());
    std::error_code ec;
    std::set<std::string> onDisk;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (named.contains(name)) {
            onDisk.insert(name);
            continue;
        }
        std::filesystem::remove_all(entry.path(), ec);
        Log("[ci] run {}: removed artifact file without a record: {}", runID,
            maskForLog(ctx, runID, name));
    }
    for (const auto& name : named) {
        if (onDisk.contains(name)) continue;
        execSQL(ctx, sql::deleteRunArtifact, {runID, name});
        Log("[ci] run {}: removed artifact record without a file: {}", runID,
            maskForLog(ctx, runID, name));
    }
}

// What runs and repositories that are gone left behind: a repository's deletion finished by
// start-up, or a history pruning cut short, leaves artifact directories without a run, and
// cache volumes of this server without a repository.
void Runner::sweepOrphanArtifacts(const Context& ctx) {
    auto runs = queryIDs(ctx, sql::allRunIDs);
    if (!runs) return;
    const std::set<int64_t> known(runs->begin(), runs->end());
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(cfg_.CIArtifactsDir(), ec)) {
        const std::string name = entry.path().filename().string();
        auto id = ParseInt64(name);
        if (id && std::to_string(*id) == name && !known.contains(*id)) {
            removeDirectory(entry.path().string());
        }
    }
}

void Runner::sweepOrphanVolumes(const Context& ctx) {
    auto repos = queryIDs(ctx, sql::allRepoIDs);
    if (!repos) return;
    const std::set<std::string> known = [&] {
        std::set<std::string> ids;
        for (int64_t id : *repos) ids.insert(std::to_string(id));
        return ids;
    }();
    auto volumes = listCacheVolumes(ctx);
    if (!volumes) return;
    const std::string ours = serverVolumePrefix(ServerID());
    for (const auto& v : *volumes) {
        // Only names that carry this server: a volume of a version before servers were told
        // apart may be another server's.
        if (HasPrefix(v.name, ours) && !v.repoID.empty() && !known.contains(v.repoID)) {
            removeVolume(ctx, v.name);
        }
    }
}

Result<void> Runner::RetryRun(const Context& ctx, int64_t runID, int64_t userID) {
    auto repoID = db_.QueryInt(ctx, sql::runRepoID, {runID});
    if (!repoID || !*repoID) return Fail("run not found");
    if (Active(runID)) return Fail(ErrRunNotFinished);
    std::optional<int64_t> by;
    if (userID > 0) by = userID;
    auto reset = TRY(db_.Exec(ctx, sql::resetRunForRetry, {by, runID}));
    if (reset.RowsAffected == 0) return Fail(ErrRunNotFinished);
    execSQL(ctx, sql::deleteRunSteps, {runID});
    removeDirectory(artifactDir(runID));
    execSQL(ctx, sql::deleteRunArtifacts, {runID});
    enqueue(ctx, runID);
    return {};
}

std::string Runner::cancelTask(int64_t runID) {
    std::shared_ptr<task> slot;
    std::string container;
    {
        std::lock_guard lock(mu_);
        if (auto it = running_.find(runID); it != running_.end()) {
            slot = it->second;
            container = slot->containerID;
        }
        if (auto q = std::find(queue_.begin(), queue_.end(), runID); q != queue_.end()) {
            queue_.erase(q);
        }
    }
    if (slot) slot->cancel();
    return container;
}

Result<void> Runner::CancelRun(const Context& ctx, int64_t runID) {
    if (auto container = cancelTask(runID); !container.empty()) removeContainer(ctx, container);
    execSQL(ctx, sql::cancelRun, {db::NowISO(), runID});
    return {};
}

void Runner::StopRepo(const Context& ctx, int64_t repoID, const std::string& repoName) {
    auto ids = queryIDs(ctx, sql::repoRunIDs, {repoID});
    if (!ids) {
        Log("[ci] stop repo {}: {}", repoName, ids.error());
        return;
    }
    // The removals of the runs' containers share the wait's bound, where a cancel gives each
    // its own two minutes: a deletion ends whatever the engine does, and each run's thread
    // removes its container again on its way out.
    auto [stopping, release] = WithTimeout(ctx, stopWait);
    Deferred released{[&] { release(); }};
    for (int64_t id : *ids) {
        if (auto container = cancelTask(id); !container.empty()) {
            deleteContainer(stopping, container);
        }
        execSQL(ctx, sql::cancelRun, {db::NowISO(), id});
    }
    while (std::any_of(ids->begin(), ids->end(), [this](int64_t id) { return Active(id); })) {
        if (stopping.WaitFor(100ms)) break;
    }
    for (int64_t id : *ids) removeDirectory(artifactDir(id));
}

void Runner::PurgeDeletedRepoCaches(const Context& ctx, int64_t repoID,
                                    const std::string& repoName) {
    auto purged = PurgeRepoCaches(ctx, repoID, repoName);
    if (!purged && !Is(purged.error(), errNoSocket)) {
        Log("[ci] purge caches of {}: {}", repoName, purged.error());
    }
}

Result<void> Runner::CancelStaleRuns(const Context& ctx) {
    // Made at start-up, so the id is in the data directory before anything carries it.
    ServerID();
    auto ids = TRY(queryIDs(ctx, sql::unfinishedRunIDs));
    const std::string now = db::NowISO();
    execSQL(ctx, sql::cancelStaleRuns, {now});
    execSQL(ctx, sql::cancelStaleSteps, {now});
    for (int64_t id : ids) settleArtifacts(ctx, id);
    sweepOrphanArtifacts(ctx);
    std::lock_guard lock(mu_);
    staleRuns_ = std::move(ids);
    staleSweep_ = true;
    return {};
}

void Runner::SweepStaleRuns(const Context& ctx) {
    std::vector<int64_t> ids;
    bool pending = false;
    {
        std::lock_guard lock(mu_);
        ids = std::move(staleRuns_);
        pending = staleSweep_;
    }
    if (pending) {
        auto [bounded, release] = WithTimeout(ctx, staleSweepLimit);
        Deferred released{[&] { release(); }};
        for (int64_t id : ids) deleteContainer(bounded, containerName(ServerID(), id));
        auto swept = removeLabelledContainers(bounded);
        if (!swept && !Is(swept.error(), errNoSocket)) {
            // An engine left with a half-made container fails every listing until that
            // container is removed by its name.
            if (auto all = queryIDs(ctx, sql::allRunIDs); all) {
                for (int64_t id : *all) {
                    removeByName(bounded, containerName(ServerID(), id));
                    removeByName(bounded, buildContainerName(ServerID(), id));
                    removeByName(bounded, copyContainerName(ServerID(), id));
                }
            }
            swept = removeLabelledContainers(bounded);
            if (!swept) Log("[ci] sweep containers: {}", swept.error());
        }
        sweepOrphanVolumes(bounded);
    }
    {
        std::lock_guard lock(mu_);
        staleSweep_ = false;
    }
    pumpQueue();
}

void Runner::SweepStaleRunsInBackground(const Context& ctx) {
    {
        std::lock_guard lock(mu_);
        ++threads_;
    }
    auto sweep = [this, ctx] {
        SweepStaleRuns(ctx);
        std::lock_guard lock(mu_);
        --threads_;
        threadsDone_.notify_all();
    };
    // Refused a thread, the sweep is done before serving goes on rather than the queue
    // waiting forever.
    if (!StartDetached(sweep)) sweep();
}

}  // namespace vq::ci
