// The CI runner: one per process, built at start-up and held by the web server and the SSH
// server. Both git transports hand it the start of every successful push. It records runs
// and steps as database rows and drives a Docker-compatible container engine over its unix
// socket for every piece of a run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/semaphore.hpp"
#include "ci/archive.hpp"
#include "ci/engine.hpp"
#include "ci/env.hpp"
#include "ci/output.hpp"
#include "ci/pipeline.hpp"
#include "ci/push.hpp"
#include "ci/stream.hpp"
#include "db/sqlite.hpp"
#include "gitcmd/git.hpp"

namespace vq::config {
struct Config;
}
namespace vq::db {
class DB;
}

namespace vq::ci {

// Run statuses.
inline constexpr std::string_view StatusPending = "pending";
inline constexpr std::string_view StatusQueued = "queued";
inline constexpr std::string_view StatusRunning = "running";
inline constexpr std::string_view StatusSuccess = "success";
inline constexpr std::string_view StatusWarning = "warning";
inline constexpr std::string_view StatusFailure = "failure";
inline constexpr std::string_view StatusCancelled = "cancelled";
inline constexpr std::string_view StatusSkipped = "skipped";

// The step rows a run has besides its pipeline's steps.
inline constexpr std::string_view SetupStepName = "pipeline setup";
inline constexpr std::string_view CacheStepName = "cache";

// What execution loads of a run; NULL columns read as empty texts.
struct runRow {
    int64_t RepoID = 0;
    std::string TriggerSource;
    std::string CommitSha;
    std::string CommitBranch;
    std::string CommitTag;
    std::string Overrides;
};

// ".vellumquire-ci.toml not found at commit"
extern const Error ErrConfigNotFound;
// "run is not finished"
extern const Error ErrRunNotFinished;

// A run that holds a run slot.
struct task {
    CancelFunc cancel;
    std::string containerID;
};

// A cache volume of this server as its labels name it; `repoID` is empty on volumes made
// before volumes carried it, and `repo` on one found by its name alone.
struct cacheVolume {
    std::string name;
    std::string repo;
    std::string repoID;
};

// One capped cache volume removed after a run.
struct droppedCache {
    std::string path;
    int64_t size = 0;
    int64_t maxSize = 0;
    bool operator==(const droppedCache&) const = default;
};

// What an image build leaves: its log so far and, when it failed, why.
struct buildResult {
    std::string log;
    Error err;
};

// An image a build handed to the registry: its manifest's digest and the repository it went to,
// under the name that repository had then.
struct importedImage {
    std::string digest;
    std::string repoName;
};

// Hands an image built by a run to the registry: (context, repository, image path, tags,
// image archive) -> manifest digest.
using ImportImageFunc = std::function<Result<std::string>(
    const Context& ctx, const std::string& repoName, const std::string& imagePath,
    const std::vector<std::string>& tags, Source& archive)>;

class Runner {
public:
    // Without a git runner of its caller's, the runner makes one of its own.
    Runner(const config::Config& cfg, db::DB& db, const gitcmd::Git* git = nullptr);
    // The process never destroys its runner; a test's runner cancels its runs and waits for
    // their threads.
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Set by start-up right after the runner is built; image builds fail without it.
    ImportImageFunc ImportImage;

    // How long the engine is given for work that no step's own limit covers: past these it
    // counts as hung. Fixed for a server; a test shortens them to see a hung engine through
    // in seconds.
    struct EngineLimits {
        // A repository's whole cache purge: one volume listing and a removal per volume, which
        // a working engine answers in well under a second each.
        Context::Clock::duration Purge = std::chrono::seconds(15);
        // The artifacts of one step: archives out of the engine, as long as the set-up is given
        // for those going in.
        Context::Clock::duration Artifacts = std::chrono::minutes(30);
        // A request whose caller set no deadline: the longest any single answer is waited for
        // (a container's removal).
        Context::Clock::duration Request = std::chrono::seconds(120);
    };
    EngineLimits Limits;

    // Reads the reference updates from the captured start of a push to the repository of
    // that row id and records a run for each the pipeline file asks for. Runs on a thread of
    // its own that nobody waits for, and reports nothing to its caller.
    void TriggerForPush(const Context& ctx, int64_t repoID, std::string_view captured);
    // TriggerForPush on a thread of its own, counted like a run's so the destructor waits for
    // it; on the caller's when the system refuses one; nothing once the runner is closing.
    void TriggerInBackground(int64_t repoID, std::string captured);
    // Records a run, numbers it and queues it; the run's row id. A user id of 0 or less is
    // nobody.
    Result<int64_t> TriggerRun(const Context& ctx, const std::string& repoName,
                               std::string_view source, const std::string& commit,
                               const std::string& branch, const std::string& tag, int64_t userID,
                               const std::map<std::string, std::string>& overrides);
    // The same for the repository of that row id, whatever its name.
    Result<int64_t> TriggerRun(const Context& ctx, int64_t repoID, std::string_view source,
                               const std::string& commit, const std::string& branch,
                               const std::string& tag, int64_t userID,
                               const std::map<std::string, std::string>& overrides);
    // Runs a finished run again under its id and number.
    Result<void> RetryRun(const Context& ctx, int64_t runID, int64_t userID);
    // Cancels a run in any unfinished state; failures inside are logged only.
    Result<void> CancelRun(const Context& ctx, int64_t runID);
    // Takes the run out of the queue and tells its thread to stop; the container it had, empty
    // when it held no slot.
    std::string cancelTask(int64_t runID);
    // The run's 1-based place in the queue, 0 when it is not queued.
    int QueuePosition(int64_t runID);
    // Whether an engine socket is there (a look at the candidate paths until one is found):
    // without one every run is recorded as skipped.
    bool EngineFound();
    // Whether the run holds a run slot.
    bool Active(int64_t runID);
    // The pipeline file at a commit, parsed; ErrConfigNotFound when there is none.
    Result<Config> ConfigAt(const Context& ctx, const std::string& repoName,
                            const std::string& commit);

    // Tells this server's containers and volumes from those of other servers on the same
    // engine: made once and kept in the data directory.
    const std::string& ServerID();

    // Marks the runs an earlier process left unfinished cancelled, with their steps, and drops
    // the artifact files no run has; only a failure to find the runs is returned. Once it
    // succeeds, the queue starts no run until SweepStaleRuns has ended, as the sweep removes
    // every container of this server's CI.
    Result<void> CancelStaleRuns(const Context& ctx);
    // Removes the containers those runs and any other of this server's CI left, and the cache
    // volumes of repositories that are gone, within a bound of its own; then lets the queue
    // start runs. An engine that never answers holds it to the bound, so start-up runs
    // it once it serves, in the background.
    void SweepStaleRuns(const Context& ctx);
    void SweepStaleRunsInBackground(const Context& ctx);

    // Ends every run of a repository that is going away and drops their artifacts; logs its
    // failures and never fails its caller. Its cache volumes are left to
    // PurgeDeletedRepoCaches, which waits on the engine.
    void StopRepo(const Context& ctx, int64_t repoID, const std::string& repoName);
    // PurgeRepoCaches of a repository that is gone, a failure logged unless no engine is there.
    void PurgeDeletedRepoCaches(const Context& ctx, int64_t repoID, const std::string& repoName);
    // Removes the repository's cache volumes: how many went and how many the engine kept as in
    // use, or the listing failure.
    struct cachePurge {
        int removed = 0;
        int inUse = 0;
    };
    Result<cachePurge> PurgeRepoCaches(const Context& ctx, int64_t repoID,
                                       const std::string& repoName);

    // The queue and run slots.
    void enqueue(const Context& ctx, int64_t runID);
    void pumpQueue();
    void spawnRun(const Context& ctx, int64_t runID, const std::shared_ptr<task>& slot);
    void finishSlot(int64_t runID, const std::shared_ptr<task>& slot);
    void setContainer(task& slot, const std::string& containerID);
    void pruneHistory(const Context& ctx, int64_t repoID);

    // Run execution.
    void executeRun(const Context& ctx, int64_t runID, const std::shared_ptr<task>& slot);
    buildResult buildImage(const Context& ctx, int64_t runID, const std::string& container,
                           int64_t repoID, const Config& pipeline, const BuildImage& build,
                           const std::map<std::string, std::string>& vars,
                           const std::vector<secret>& secrets, const OutputCallback& onOutput);

    // Run records. Every update goes through execSQL, which logs a failure and goes on.
    void execSQL(const Context& ctx, std::string_view statement, db::Args args = {});
    // The new step's id, or 0 (which matches no row) when the insert failed.
    int64_t insertStep(const Context& ctx, int64_t runID, std::string_view name,
                       std::string_view status, bool started);
    Result<runRow> loadRun(const Context& ctx, int64_t runID);
    Result<std::vector<int64_t>> queryIDs(const Context& ctx, std::string_view statement,
                                          db::Args args = {});
    std::string artifactDir(int64_t runID) const;
    void settleArtifacts(const Context& ctx, int64_t runID);
    void sweepOrphanArtifacts(const Context& ctx);
    void sweepOrphanVolumes(const Context& ctx);
    std::string repoPath(std::string_view repoName) const;

    // The engine connection. `doRequest` answers with the body still open; `doJSON` reads it
    // whole. Request failures come back unwrapped (errNoSocket, the context's errors).
    Result<std::string> socketPath();
    Result<std::unique_ptr<Response>> doRequest(const Context& ctx, std::string_view method,
                                                std::string_view path, Source* body = nullptr,
                                                std::string_view contentType = "");
    Result<std::unique_ptr<Response>> doRequest(const Context& ctx, std::string_view method,
                                                std::string_view path, std::string_view body,
                                                std::string_view contentType);
    Result<Answer> doJSON(const Context& ctx, std::string_view method, std::string_view path,
                          const std::string* jsonBody = nullptr);
    // `ctx`, or when it has no deadline, a context that ends after Limits.Request.
    Context withRequestLimit(const Context& ctx) const;

    // Cache volumes.
    Result<void> ensureVolume(const Context& ctx, const std::string& volume, int64_t repoID,
                              const std::string& repoName, const std::string& cachePath);
    // This server's volumes of the repository: those labelled with its id, and those made
    // before volumes carried it that are labelled with its name.
    Result<std::vector<std::string>> listRepoVolumes(const Context& ctx, int64_t repoID,
                                                     const std::string& repoName);
    bool removeVolume(const Context& ctx, const std::string& volume);
    void pruneStaleCaches(const Context& ctx, int64_t repoID, const std::string& repoName,
                          const std::vector<Cache>& caches);
    Result<std::vector<cacheVolume>> listCacheVolumes(const Context& ctx);
    // Removes the repository's volumes made under an earlier name once no run uses them.
    void dropRenamedCaches(const Context& ctx, int64_t repoID, const std::string& repoName);
    std::vector<droppedCache> enforceCacheLimits(const Context& ctx, int64_t repoID,
                                                 const std::string& repoName,
                                                 const std::vector<Cache>& caches);

    // Containers, commands and file transfer.
    Result<void> pullImage(const Context& ctx, const std::string& ref);
    Result<std::string> createContainer(const Context& ctx, int64_t runID, int64_t repoID,
                                        const std::string& repoName, const Config& pipeline,
                                        const std::vector<std::string>& env);
    Result<void> startContainer(const Context& ctx, const std::string& container);
    // Survives the caller's cancellation: the removal has 120 seconds of its own.
    void removeContainer(const Context& ctx, const std::string& container);
    // Bounded by the caller's context, which `removeLabelledContainers` uses for every removal.
    void deleteContainer(const Context& ctx, const std::string& container);
    Result<void> removeLabelledContainers(const Context& ctx);
    // Creates a named container whatever becomes of the caller's context (120 seconds at most)
    // and answers its id; an engine answer of 300 or more fails with `refused`'s error. A create
    // whose answer never came has its name looked up and removed.
    Result<std::string> createNamed(const Context& ctx, const std::string& name,
                                    const std::string& body,
                                    const std::function<Error(const Answer&)>& refused);
    // Removes whatever container holds `name` until the engine knows none, within 120 seconds
    // of its own.
    void removeNamedContainer(const Context& ctx, const std::string& name);
    // The same within the caller's context; false when it ended first.
    bool removeByName(const Context& ctx, const std::string& name);
    struct ExecResult {
        std::string output;
        int exitCode = 0;
        Error err;  // a request failure, or the caller's context error once it has ended
    };
    ExecResult exec(const Context& ctx, const std::string& container,
                    const std::vector<std::string>& cmd, const OutputCallback& onOutput,
                    const std::string& workDir, const std::vector<std::string>* env);
    // The temporary container is named `name`, after the step container it serves.
    Result<void> copyFromImage(const Context& ctx, const std::string& container,
                               const std::string& name, const std::string& image,
                               const std::string& from, const std::string& to);
    Result<Answer> putArchive(const Context& ctx, const std::string& container,
                              const std::string& path, Source& tar);
    Result<Answer> putArchive(const Context& ctx, const std::string& container,
                              const std::string& path, std::string_view tar);
    Result<int64_t> copyFileFromContainer(const Context& ctx, const std::string& container,
                                          const std::string& path, const std::string& dest);
    Result<void> mkdirInContainer(const Context& ctx, const std::string& container,
                                  const std::string& path);

    // Run environment.
    Result<std::vector<secret>> loadSecrets(const Context& ctx, int64_t repoID);
    // A run's text for the server's log, its repository's secret values masked; withheld when
    // they cannot be read.
    std::string maskForLog(const Context& ctx, int64_t runID, std::string_view text);

    // Checkout and artifacts.
    Result<void> uploadCheckout(const Context& ctx, const std::string& container,
                                const std::string& repoName, const std::string& commit,
                                const std::string& dir);
    // One line per artifact not published, for the step's log; the secret values are masked
    // in what the server logs.
    std::string collectArtifacts(const Context& ctx, int64_t runID, const std::string& container,
                                 const Step& step, const std::vector<std::string>& secretValues);
    Result<int64_t> storeArchive(const Context& ctx, const std::string& container,
                                 const std::string& path, const std::string& dest,
                                 std::string_view extension, int64_t limit);

    // Image builds in the build VM (ci/build.hpp has the pieces that need no engine).
    using ProgressFunc = std::function<void(std::string_view text)>;
    Result<std::string> prepareVMImage(const Context& ctx, const ProgressFunc& progress);
    Result<bool> hasImage(const Context& ctx, const std::string& image);
    Result<void> buildVMImage(const Context& ctx, const std::string& image,
                              const ProgressFunc& progress);
    Result<std::string> createBuildContainer(const Context& ctx, int64_t runID,
                                             const std::string& image);
    Result<void> uploadBuildJob(const Context& ctx, const std::string& buildContainer,
                                const std::string& stepContainer, const std::string& contextDir,
                                const BuildImage& build,
                                const std::map<std::string, std::string>& args,
                                const std::vector<secret>& secretValues);
    Result<void> putBuildArchive(const Context& ctx, const std::string& container,
                                 const std::string& path, Source& tar);
    Result<int> waitContainer(const Context& ctx, const std::string& container);
    Result<importedImage> importBuiltImage(const Context& ctx, const std::string& buildContainer,
                                           int64_t repoID, const std::string& imagePath,
                                           const std::vector<std::string>& tags);

    // Runs `use` with the repository's current name, read by its row id under the hold on its
    // directory (gitcmd::RepoHolds): a rename or deletion waits for `use` to end, and `use`
    // for them. Fails when the context ends first or the repository is gone.
    Result<void> withRepoName(const Context& ctx, int64_t repoID,
                              const std::function<Result<void>(const std::string& name)>& use);

private:
    struct runState;
    Result<void> runPipeline(const Context& ctx, const Context& detached, runState& run);
    Result<void> runSteps(const Context& ctx, const Context& detached, runState& run);
    void dropContainer(const Context& ctx, runState& run);
    size_t maxConcurrent() const;

    const config::Config& cfg_;
    db::DB& db_;
    std::unique_ptr<gitcmd::Git> ownedGit_;
    const gitcmd::Git& git_;

    Semaphore vmImageSlot_{1};

    std::once_flag serverOnce_;
    std::string serverID_;

    // Held by a run's set-up from the creation of its cache volumes to that of the container
    // that binds them, and by every removal of a repository's volumes: a volume removed in
    // between is made again by the engine when the container binds it, without labels. Once
    // the container is made, the engine refuses to remove a volume it binds; so listings and
    // measurements, which may hang on an engine, are made before the lock is taken; and the
    // wait for it ends with the caller's context, as a holder may be waiting on a hung engine.
    Result<std::unique_ptr<SemaphoreSlot>> lockRepoVolumes(const Context& ctx, int64_t repoID);
    std::mutex volumeLocksMu_;
    std::map<int64_t, Semaphore> volumeLocks_;  // one slot each, by repository id, never removed

    std::mutex socketMu_;
    std::string socket_;
    std::shared_ptr<EngineClient> client_;

    std::mutex mu_;
    std::map<int64_t, std::shared_ptr<task>> running_;
    std::deque<int64_t> queue_;
    int threads_ = 0;  // run, trigger and sweep threads still going
    bool closing_ = false;
    // Set from CancelStaleRuns to the end of SweepStaleRuns, with the runs it is to sweep.
    bool staleSweep_ = false;
    std::vector<int64_t> staleRuns_;
    std::condition_variable threadsDone_;
};

std::unique_ptr<Runner> New(const config::Config& cfg, db::DB& db,
                            const gitcmd::Git* git = nullptr);

// The empty text as SQL NULL.
db::Arg nullString(const std::string& text);

// "vellumquire-ci-{server id}-{run id}": a retried run keeps its id and so its container name.
std::string containerName(std::string_view serverID, int64_t runID);
// The temporary container of a run's `[[copy]]` entries.
std::string copyContainerName(std::string_view serverID, int64_t runID);
// The labels of every container a server's CI creates.
nlohmann::json containerLabels(std::string_view serverID);
// Whether a listed container or volume, by its labels, is this server's: those made before
// servers were told apart carry no server label and count as everyone's.
bool ownedBy(const nlohmann::json& labels, std::string_view serverID);
// The engine volume of a repository's cache path on one server: repoVolumePrefix, then a hash
// of the repository's name and the path. The prefix alone finds the volumes of a repository
// whatever became of their labels.
inline constexpr std::string_view cacheVolumePrefix = "vellumquire-ci-cache-";
// The start of every cache volume name of one server, and of one repository on it.
std::string serverVolumePrefix(std::string_view serverID);
std::string repoVolumePrefix(std::string_view serverID, int64_t repoID);
std::string cacheVolumeName(std::string_view serverID, int64_t repoID, std::string_view repoName,
                            std::string_view cachePath);
// The capped volumes the engine's disk-usage answer shows over their limit and unused, in
// the answer's order; an answer that does not decode gives none.
std::vector<droppedCache> cachesOverLimit(std::string_view systemDF,
                                          const std::map<std::string, Cache>& capped);
// Image name and tag: the tag only after the last "/", "latest" when there is none, empty for
// a digest reference.
std::pair<std::string, std::string> splitImageRef(std::string_view ref);

namespace testing {
// Called by TriggerForPush with the repository's name and the updates it read; empty to remove.
using PushHook = std::function<void(const std::string& repoName, std::vector<PushUpdate>)>;
void SetPushHook(PushHook hook);
// Called on a run's thread with the run id before the run executes; empty to remove. What it
// throws is a breakdown of the run.
void SetRunHook(std::function<void(int64_t runID)> hook);
// Called with the container name right before a named container's create is sent; empty to
// remove.
void SetCreateHook(std::function<void(const std::string& name)> hook);
}  // namespace testing

}  // namespace vq::ci
