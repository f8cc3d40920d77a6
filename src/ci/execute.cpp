/*
 * Carries one run from its first step row to its final status. executeRun drives it: runPipeline
 * reads the pipeline file and prepares the container, runSteps works through the steps, and
 * executeRun then records the outcome, removes the container, does the cache upkeep and gives the
 * slot back. The three share a runState, filled in as the run gets further, which tells the
 * closing part what there is to clean up. Work that a cancellation should stop runs under ctx,
 * while the closing writes go through a detached context so that they still happen afterwards.
 */
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "ci/internal.hpp"
#include "ci/runner.hpp"
#include "ci/statements.hpp"
#include "config/config.hpp"
#include "db/db.hpp"

namespace vq::ci {

// ConfigAt also gives this for an empty file and for git failures other than oversized output.
const Error ErrConfigNotFound(".vellumquire-ci.toml not found at commit");

namespace {

using namespace std::chrono_literals;

// Covers the image pull through the upload of the checkout, not the steps. The timeout text in
// executeRun spells this value out as 30m0s, so the two must change together.
constexpr auto setupLimit = 30min;
// The upkeep runs while the run still holds its slot, hence a limit of its own.
constexpr auto upkeepLimit = 120s;
// A step limit beyond this (about a century) is as good as none; keeping below it keeps the
// clock arithmetic from overflowing.
constexpr int64_t longestLimit = int64_t{100} * 365 * 24 * 3600;

// The step's own limit, else the file's, else the configured default; 0 is unset.
int64_t stepLimit(const Step& step, const Config& pipeline, int64_t fallback) {
    if (step.Timeout > 0) return step.Timeout;
    if (pipeline.Timeout > 0) return pipeline.Timeout;
    // A fallback of 0 or less becomes one second, so the result is always positive.
    return std::max<int64_t>(1, fallback);
}

std::pair<Context, CancelFunc> withLimit(const Context& parent, int64_t seconds) {
    return WithTimeout(parent, std::chrono::seconds(std::min(seconds, longestLimit)));
}

// True only when the step's own limit ran out. A run that has itself ended counts as cancelled,
// even if the limit passed as well.
bool timedOut(const Context& run, const Context& limited) {
    return !run.Done() && limited.Done() && Is(limited.Err(), ErrDeadlineExceeded);
}

std::vector<std::string> withArgs(std::vector<std::string> prefix,
                                  std::initializer_list<std::string> args) {
    // prefix is a copy, so the shell prefix shared by the steps stays as it was.
    prefix.insert(prefix.end(), args.begin(), args.end());
    return prefix;
}

}  // namespace

struct Runner::runState {
    int64_t id = 0;
    std::shared_ptr<task> slot;
    int64_t setupStep = 0;
    // runSteps lowers this to a warning or a failure; executeRun overwrites it when runPipeline
    // returns an error.
    std::string status{StatusSuccess};
    std::string container;  // the step container while one exists
    // For the upkeep: set once the file has passed validation.
    bool validated = false;
    // 0 until the repository's row has been read, which makes executeRun pass over the check for a
    // rename.
    int64_t repoID = 0;
    std::string repoName;
    std::vector<Cache> caches;
    std::string pruneRepo;  // only for a run on the default branch
    std::vector<std::string> secretValues;
    // What the steps the run did not reach read.
    std::string skipped{"Skipped: previous step failed"};

    // Everything the pipeline reads, kept for the step loop.
    runRow row;
    Config pipeline;
    RunEnv env;
    std::vector<secret> secrets;
    // One id per entry of pipeline.Steps, at the same index.
    std::vector<int64_t> stepIDs;

    // Changes nothing until secretValues has been filled.
    std::string mask(std::string_view text) const { return maskSecrets(text, secretValues); }
};

// Reads the file straight out of the commit, so no working tree is needed. A file of exactly
// maxPipelineBytes still fits under the limit passed to git.
Result<Config> Runner::ConfigAt(const Context& ctx, const std::string& repoName,
                                const std::string& commit) {
    // A file past the parser's bound is refused without being read whole.
    auto shown = git_.run(
        ctx,
        {"-C", repoPath(repoName), "show", "--end-of-options", commit + ":.vellumquire-ci.toml"},
        {}, std::nullopt, maxPipelineBytes + 1);
    if (Is(shown.err, gitcmd::ErrOutputTooLarge)) return Fail(ErrPipelineTooLarge);
    if (shown.err || shown.out.empty()) return Fail(ErrConfigNotFound);
    return ParseCiConfig(shown.out);
}

void Runner::executeRun(const Context& ctx, int64_t runID, const std::shared_ptr<task>& slot) {
    // Cancelling the run must not stop the writes that record the cancellation.
    const Context detached = WithoutCancel(ctx);
    runState run;
    run.id = runID;
    run.slot = slot;
    // Inserted before the pipeline starts, so that a setup error has a row to carry its log.
    run.setupStep = insertStep(detached, runID, SetupStepName, StatusRunning, true);

    // An error here means that the setup failed or the run was cancelled. A failing step is no
    // error: runSteps notes it in run.status and returns normally.
    if (auto piped = runPipeline(ctx, detached, run); !piped) {
        const Error& err = piped.error();
        std::string_view status = StatusFailure;
        std::string_view message = "Skipped: run failed";
        // Asked first, because a cancelled context also makes the calls under it fail, with errors
        // that would read as failures.
        if (ctx.Done()) {
            status = StatusCancelled;
            message = "Skipped: run was cancelled";
        } else if (Is(err, errNoSocket)) {
            status = StatusSkipped;
            message = "Skipped: Docker/Podman not available";
        }
        std::string log;
        if (status == StatusSkipped) {
            log = message;
        } else if (!ctx.Done() && Is(err, ErrDeadlineExceeded)) {
            log = "Error: pipeline setup timed out after 30m0s\n";
        } else {
            log = run.mask(fmt::format("Error: {}\n", err.Message()));
        }
        const std::string now = db::NowISO();
        execSQL(detached, sql::finishSetupStep, {status, now, log, run.setupStep});
        // A cancelled run can leave one step running and others pending; both kinds are closed
        // here.
        execSQL(detached, sql::finishRunningSteps, {status, now, runID});
        execSQL(detached, sql::skipPendingStepsWithLog, {now, message, runID});
        run.status = status;
    }

    // Still set only if a container was created and no timeout has dropped it.
    if (!run.container.empty()) removeContainer(detached, run.container);
    execSQL(detached, sql::finishRun, {run.status, db::NowISO(), runID});
    if (auto repoID = db_.QueryInt(detached, sql::runRepoID, {runID}); repoID && *repoID) {
        pruneHistory(detached, **repoID);
    }

    // Counts from here and on the detached context, so a cancelled run gets its full upkeep time
    // too.
    auto [upkeep, releaseUpkeep] = WithTimeout(detached, upkeepLimit);
    if (run.repoID) {
        // The repository may have been renamed while the run went on.
        auto name = db_.QueryText(upkeep, sql::repoNameByID, {run.repoID});
        if (name && *name) dropRenamedCaches(upkeep, run.repoID, **name);
    }
    if (!run.pruneRepo.empty()) pruneStaleCaches(upkeep, run.repoID, run.pruneRepo, run.caches);
    // Before validation run.caches is empty and says nothing about what the file declares.
    if (run.validated) {
        std::string lines;
        for (const auto& d : enforceCacheLimits(upkeep, run.repoID, run.repoName, run.caches)) {
            lines += fmt::format("Dropped cache {}: {} over the {} limit\n", d.path,
                                 formatBytes(d.size), formatBytes(d.maxSize));
        }
        if (!lines.empty()) {
            const std::string now = db::NowISO();
            execSQL(detached, sql::insertCacheStep, {runID, now, now, lines});
        }
    }
    // The slot goes back only after the upkeep, and before the queue is pumped, so that a waiting
    // run can take it.
    finishSlot(runID, slot);
    pumpQueue();
    releaseUpkeep();
}

// Returns an error for whatever keeps the steps from being worked through, and leaves the closing
// of rows and the container to executeRun. What it has learned by then stays in run.
Result<void> Runner::runPipeline(const Context& ctx, const Context& detached, runState& run) {
    execSQL(detached, sql::setRunRunning, {db::NowISO(), run.id});
    auto [setup, releaseSetup] = WithTimeout(ctx, setupLimit);
    // Ends the setup timer on every early return. On the normal path releaseSetup has been called
    // already, so it must bear a second call.
    struct Release {
        CancelFunc f;
        ~Release() { f(); }
    } releaseOnReturn{releaseSetup};

    auto loaded = loadRun(ctx, run.id);
    if (!loaded) return Fail("run not found");
    run.row = std::move(*loaded);
    struct repoInfo {
        int64_t id = 0;
        std::string name, defaultBranch;
    };
    auto repo = db_.QueryOne(ctx, sql::repoByID, {run.row.RepoID},
                             [](const db::RowScanner& r) -> Result<repoInfo> {
                                 repoInfo out;
                                 TRY(r.Scan(out.id, out.name, out.defaultBranch));
                                 return out;
                             });
    if (!repo || !*repo) return Fail("repo not found");
    const repoInfo info = **repo;
    run.repoID = info.id;
    run.repoName = info.name;

    // Every read of the repository takes its current name: it may be renamed while the run
    // goes on.
    TRY(withRepoName(ctx, info.id, [&](const std::string& name) -> Result<void> {
        run.pipeline = TRY(ConfigAt(ctx, name, run.row.CommitSha));
        return {};
    }));
    const Config& pipeline = run.pipeline;
    if (auto problem = ValidateCiConfig(pipeline); !problem.empty()) {
        return Fail("invalid .vellumquire-ci.toml: {}", problem);
    }
    run.validated = true;
    run.caches = pipeline.Cache;
    // The first test keeps a run without a branch from matching a repository without a default
    // one.
    if (!run.row.CommitBranch.empty() && run.row.CommitBranch == info.defaultBranch) {
        run.pruneRepo = info.name;
    }

    run.secrets = TRY(loadSecrets(ctx, info.id));
    // Stored before values were checked, or by hand: the engine takes only UTF-8.
    for (const auto& s : run.secrets) {
        if (!ValidUTF8(s.value)) return Fail("secret {} is not valid UTF-8", s.name);
    }
    std::map<std::string, std::string> overrides;
    if (!run.row.Overrides.empty()) {
        try {
            // The stored text must be an object of strings: {"A":"1"} is taken, while {"A":1}
            // throws and fails the run.
            overrides =
                nlohmann::json::parse(run.row.Overrides).get<std::map<std::string, std::string>>();
        } catch (const nlohmann::json::exception& e) {
            return Fail("invalid overrides: {}", e.what());
        }
    }
    run.env = buildEnvVars(run.id, info.name, cfg_.BaseURL, cfg_.PublicHost, pipeline, overrides,
                           run.row, run.secrets);
    run.secretValues = run.env.secretValues;
    // The rows exist before the slow part of the setup begins, so a failure there has something to
    // mark as skipped.
    for (const auto& step : pipeline.Steps) {
        run.stepIDs.push_back(insertStep(detached, run.id, step.Name, StatusPending, false));
    }

    TRY(pullImage(setup, pipeline.Image));
    // Catches a cancellation that came while the pull was succeeding, before a container is made
    // for nothing.
    if (ctx.Done()) return Fail(ctx.Err());
    auto created = TRY(createContainer(setup, run.id, info.id, info.name, pipeline, run.env.env));
    // Kept at once, so that executeRun removes the container whichever later line fails.
    run.container = created;
    setContainer(*run.slot, created);
    TRY(startContainer(setup, created));
    if (ctx.Done()) return Fail(ctx.Err());
    if (!pipeline.WorkDir.empty()) {
        if (auto made = mkdirInContainer(setup, created, pipeline.WorkDir); !made) {
            return Fail(Wrap(made.error(), "create workdir"));
        }
    }
    for (const auto& c : pipeline.Copy) {
        TRY(copyFromImage(setup, created, copyContainerName(ServerID(), run.id), c.Image, c.From,
                          c.To));
        if (ctx.Done()) return Fail(ctx.Err());
    }
    // Needs both a target and a commit; runSteps makes the same test before it resets the
    // checkout.
    if (!pipeline.CloneProjectTo.empty() && !run.row.CommitSha.empty()) {
        TRY(withRepoName(setup, info.id, [&](const std::string& name) {
            return uploadCheckout(setup, created, name, run.row.CommitSha, pipeline.CloneProjectTo);
        }));
    }
    // The steps run under ctx, so time spent on the setup does not count against them.
    releaseSetup();
    execSQL(detached, sql::setStepSuccess, {db::NowISO(), run.setupStep});

    TRY(runSteps(ctx, detached, run));
    if (ctx.Done()) return Fail(ctx.Err());
    const std::string now = db::NowISO();
    // What is still pending now are the steps runSteps passed over after a failure or the loss of
    // the container.
    execSQL(detached, sql::skipPendingSteps, {now, now, run.skipped, run.id});
    return {};
}

// The engine cannot end one command of a container, so a command that ran out of time ends
// with its container, and every later step is skipped.
void Runner::dropContainer(const Context& ctx, runState& run) {
    // The callers pass the run's own context, since the step's limited one has already expired.
    removeContainer(ctx, run.container);
    // An empty id makes the step loop pass over what follows and keeps executeRun from removing
    // the container again.
    run.container.clear();
    setContainer(*run.slot, "");
}

// Takes each step through its condition, the reset of the checkout, the script, the image build
// and the artifacts. It returns an error only when the run's context has ended.
Result<void> Runner::runSteps(const Context& ctx, const Context& detached, runState& run) {
    const Config& pipeline = run.pipeline;
    const std::vector<std::string> prefix =
        pipeline.Shell.empty() ? std::vector<std::string>{"/bin/sh", "-c"} : pipeline.Shell;
    bool failed = false;
    bool warned = false;

    for (size_t i = 0; i < pipeline.Steps.size(); ++i) {
        const Step& step = pipeline.Steps[i];
        const int64_t stepID = run.stepIDs[i];
        if (ctx.Done()) return Fail(ctx.Err());
        // After a failure only "always" steps go on, and without a container none do. The rows
        // stay pending for runPipeline to close.
        if ((failed && !step.Always) || run.container.empty()) continue;
        // The condition, the reset, the script and the build each start a fresh timer with this
        // value, so a step limited to 600s can take longer than that in all.
        const int64_t limit = stepLimit(step, pipeline, cfg_.CIDefaultTimeout);
        // Fails the step whatever its WarnOnFail says. Start and finish get the same time, as the
        // step's own work never began.
        auto failBeforeStart = [&](const std::string& log) {
            const std::string now = db::NowISO();
            execSQL(detached, sql::failStepBeforeStart, {now, now, run.mask(log), stepID});
            failed = true;
        };

        if (!step.RunIf.empty()) {
            auto [limited, release] = withLimit(ctx, limit);
            auto checked = exec(limited, run.container, withArgs(prefix, {step.RunIf}), nullptr,
                                pipeline.WorkDir, &run.env.env);
            const bool expired = timedOut(ctx, limited);
            release();
            // Cancellation is looked at before the result, here and after the later commands, so
            // that a stopped run is not recorded as a failed step.
            if (ctx.Done()) return Fail(ctx.Err());
            if (expired) {
                // Its container goes with it, so no later step runs, `always` ones included.
                dropContainer(ctx, run);
                run.skipped = "Skipped: previous step's run_if timed out";
                failBeforeStart(fmt::format("run_if timed out after {}s\n", limit));
                continue;
            }
            if (checked.err) {
                failBeforeStart(fmt::format("run_if failed: {}\n", checked.err.Message()));
                continue;
            }
            // A non-zero exit means that the condition does not hold: with "test -f x" and no x
            // the step is skipped, and the steps after it go on as before.
            if (checked.exitCode != 0) {
                const std::string now = db::NowISO();
                execSQL(detached, sql::skipStepCondition, {now, now, stepID});
                continue;
            }
        }

        if (step.Clear && !pipeline.CloneProjectTo.empty() && !run.row.CommitSha.empty()) {
            auto [limited, release] = withLimit(ctx, limit);
            Error err;
            // The path travels as $1, with "sh" filling $0, so blanks or quotes in it are not read
            // as shell syntax. No working directory is passed, since the pipeline's may lie inside
            // the tree being removed.
            auto reset = exec(limited, run.container,
                              withArgs(prefix, {R"(rm -rf "$1" && mkdir -p "$1")", "sh",
                                                pipeline.CloneProjectTo}),
                              nullptr, "", nullptr);
            if (reset.err) {
                err = reset.err;
            } else if (reset.exitCode != 0) {
                err = Error(std::string(TrimSpace(reset.output)));
            } else if (auto up = withRepoName(limited, run.repoID,
                                              [&](const std::string& name) {
                                                  return uploadCheckout(limited, run.container,
                                                                        name, run.row.CommitSha,
                                                                        pipeline.CloneProjectTo);
                                              });
                       !up) {
                err = up.error();
            }
            const bool expired = timedOut(ctx, limited);
            release();
            if (ctx.Done()) return Fail(ctx.Err());
            if (expired) dropContainer(ctx, run);
            if (err) {
                failBeforeStart(fmt::format("Failed to reset {}: {}\n", pipeline.CloneProjectTo,
                                            err.Message()));
                continue;
            }
        }

        execSQL(detached, sql::setStepRunning, {db::NowISO(), stepID});
        // WarnOnFail softens a failed script or build to a warning; running out of time is a
        // failure regardless.
        const std::string_view onFailure = step.WarnOnFail ? StatusWarning : StatusFailure;
        std::string status{StatusSuccess};
        std::string log;

        if (!step.RunSh.empty()) {
            std::string script = step.RunSh;
            // Joined into one script, so variables and options the setup sets still hold when the
            // step's own lines run.
            if (!pipeline.ShellSetup.empty()) script = pipeline.ShellSetup + "\n" + script;
            auto [limited, release] = withLimit(ctx, limit);
            auto result = exec(
                limited, run.container, withArgs(prefix, {script}),
                [&](const std::string& soFar) {
                    // soFar is the whole output up to now. It may end in the middle of a secret,
                    // so the partial form holds such a beginning back until more arrives.
                    execSQL(ctx, sql::setStepLog, {maskLog(soFar, run.secretValues, true), stepID});
                },
                pipeline.WorkDir, &run.env.env);
            const bool expired = timedOut(ctx, limited);
            release();
            if (ctx.Done()) {
                // A cancelled step keeps what it printed, masked as its live log was.
                execSQL(detached, sql::setStepLog,
                        {maskLog(result.output, run.secretValues, true), stepID});
                return Fail(ctx.Err());
            }
            // Asked before result.err, so that an expired limit is reported as a timeout and not
            // as whatever error the broken-off command gave.
            if (expired) {
                // What the step printed stays, masked as its live log was.
                status = StatusFailure;
                log = maskLog(result.output, run.secretValues, true);
                if (!log.empty() && log.back() != '\n') log += '\n';
                log += fmt::format("Step timed out after {}s\n", limit);
                dropContainer(ctx, run);
            } else if (result.err) {
                status = onFailure;
                log = run.mask(fmt::format("Step failed: {}\n", result.err.Message()));
            } else {
                // The output is complete, so an ending that merely resembles the start of a secret
                // is kept unless the log was truncated.
                log = maskLog(result.output, run.secretValues, false);
                if (result.exitCode != 0) status = onFailure;
            }
        }

        // Reached after a script that succeeded or when there is none; a script that ended in a
        // warning leaves the image unbuilt.
        if (step.BuildImage && status == StatusSuccess) {
            // Goes in front of the build's log, so that the script's output stays visible while
            // that log grows.
            const std::string before = log;
            auto [limited, release] = withLimit(ctx, limit);
            // The secrets travel apart from the variables, from which buildVars has removed their
            // names.
            auto built = buildImage(
                limited, run.id, run.container, run.repoID, pipeline, *step.BuildImage,
                buildVars(run.env.env, run.secrets), run.secrets, [&](const std::string& soFar) {
                    execSQL(ctx, sql::setStepLog,
                            {maskLog(before + soFar, run.secretValues, true), stepID});
                });
            const bool expired = timedOut(ctx, limited);
            release();
            if (ctx.Done()) {
                execSQL(detached, sql::setStepLog,
                        {maskLog(before + built.log, run.secretValues, true), stepID});
                return Fail(ctx.Err());
            }
            log = maskLog(before + built.log, run.secretValues, false);
            if (expired) {
                log += fmt::format("Step timed out after {}s\n", limit);
                // The container is kept here, unlike after a script's timeout, so "always" steps
                // can still run.
                status = StatusFailure;
            } else if (built.err) {
                log += run.mask(fmt::format("Image build failed: {}\n", built.err.Message()));
                status = onFailure;
            }
        }

        if (status == StatusFailure) failed = true;
        if (status == StatusWarning) warned = true;
        // A failed step collects nothing, which also covers a timed-out script whose container is
        // gone. The time allowed is separate from the step's limit.
        if (status != StatusFailure) {
            auto [limited, release] = WithTimeout(ctx, Limits.Artifacts);
            auto refused = collectArtifacts(limited, run.id, run.container, step, run.secretValues);
            release();
            // A refusal adds its text to the log but leaves the step's status alone.
            if (!refused.empty()) {
                if (!log.empty() && log.back() != '\n') log += '\n';
                log += run.mask(refused);
            }
        }
        // Written even if the run was cancelled during the collection; the next check of ctx then
        // ends the run.
        execSQL(detached, sql::finishStep, {status, db::NowISO(), log, stepID});
    }
    // One failure outweighs any number of warnings, and a later "always" step that succeeds does
    // not undo it.
    if (failed) {
        run.status = StatusFailure;
    } else if (warned) {
        run.status = StatusWarning;
    }
    return {};
}

}  // namespace vq::ci
