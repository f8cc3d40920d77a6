// The run queue, execution and run control without a working engine: a missing socket ends
// every run at once, and a fake engine that never answers keeps runs where a test wants them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/text.hpp"
#include "ci/runner.hpp"
#include "ci/statements.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "support/git.hpp"
#include "support/hanging_engine.hpp"
#include "support/process.hpp"
#include "support/wait.hpp"

namespace vq::ci {
namespace {

using namespace std::chrono_literals;
using vq::testing::HangingEngine;
using vq::testing::PktLine;
using vq::testing::RunProcess;

// Polls until `done` holds; false after two minutes.
template <class F>
bool waitUntil(F done) {
    // The deadline is fixed once, before the loop. After the last sleep `done` is asked again
    // before the clock is read, so a condition that came true during that sleep still counts.
    const auto giveUp = vq::testing::Deadline(120s).At();
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// What a hung engine answers where a test needs a run to get past its upkeep: volume
// listings, with none.
const std::vector<HangingEngine::Canned> listsVolumes = {
    {"GET /v1.47/volumes ", R"({"Volumes":[]})"}};

// Gives each test its own data directory, database, bare repository and user. The runner is left
// out of SetUp, so a test can first put a HangingEngine on the socket path or leave the path
// empty, and then call start(). Most checks read the ci_runs and ci_steps rows, because the runs
// are carried out on other threads.
class QueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        cfg.DataDir = dir.Path();
        // Only the path is set here. Until a test puts an engine on it there is nothing to connect
        // to, and runs end as skipped.
        cfg.CIDockerSocket = dir / "engine.sock";
        // With a single slot a second run has to wait while the first one holds it, which the
        // queue positions and the starting order in these tests depend on.
        cfg.CIMaxConcurrent = 1;
        cfg.CIMaxHistory = 50;
        cfg.CIDefaultTimeout = 3600;
        std::filesystem::create_directories(cfg.ReposDir());
        std::filesystem::create_directories(cfg.CIArtifactsDir());
        auto opened = db::Open(cfg.DBPath());
        // A fatal failure in SetUp keeps the test body from running, so the tests use `database`
        // and `repoID` without checking them again.
        ASSERT_TRUE(opened);
        database = std::move(*opened);
        auto repo = database->CreateRepo(ctx, "app", std::nullopt, false, "main", db::NowISO());
        ASSERT_TRUE(repo);
        repoID = repo->ID;
        // The directory has to match the repository row created above: TriggerRun is handed only
        // the name "app", while the commits are made in app.git under ReposDir().
        bare = cfg.ReposDir() + "/app.git";
        ASSERT_EQ(RunProcess({"git", "init", "-q", "--bare", "-b", "main", bare}).status, 0);
        auto user = database->Exec(ctx,
                                   "INSERT INTO users (username, password_hash, created_at) "
                                   "VALUES ('admin', 'x', ?)",
                                   {db::NowISO()});
        ASSERT_TRUE(user);
        userID = user->LastInsertId;
    }
    // The hook is set through a free function and not on the runner, so dropping the runner does
    // not clear it. It is taken away here because it may refer to locals of the finished test and
    // would otherwise still be set for the next one.
    void TearDown() override {
        runner.reset();
        testing::SetRunHook(nullptr);
    }
    void start() { runner = New(cfg, *database); }

    std::string git(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"-C", bare};
        argv.insert(argv.end(), args.begin(), args.end());
        return vq::testing::MustGit(argv);
    }
    // A commit holding only the pipeline file, set as `ref`.
    std::string commit(const std::string& ref, const std::string& pipeline) {
        auto id = vq::testing::CommitOneFile(bare, ".vellumquire-ci.toml", pipeline, ref);
        git({"update-ref", ref, id});
        return id;
    }
    // Gives "" when the query yields no value, so a comparison with a real status fails as a
    // normal expectation.
    std::string status(int64_t runID) {
        return database->QueryText(ctx, "SELECT status FROM ci_runs WHERE id = ?", {runID})
            ->value_or("");
    }
    // Gives -1 when the query yields no value, which cannot be mistaken for a true count of 0.
    int64_t count(std::string_view sql, db::Args args = {}) {
        return database->QueryInt(ctx, sql, args)->value_or(-1);
    }
    // (name, status, log) of the run's steps in order.
    std::vector<std::string> steps(int64_t runID) {
        auto rows = database->QueryAll(
            ctx, "SELECT name, status, log FROM ci_steps WHERE run_id = ? ORDER BY id", {runID},
            [](const db::RowScanner& r) -> Result<std::string> {
                std::string name, status, log;
                TRY(r.Scan(name, status, log));
                return name + "|" + status + "|" + log;
            });
        return rows ? *rows : std::vector<std::string>{};
    }
    // Both halves are needed. CancelRun writes "cancelled" while the run's thread may still be
    // working, so the status alone comes too early; and a run held back by the start-up sweep is
    // not active yet but still "pending". An empty status passes as finished too, so tests check
    // the status they expect separately.
    bool finished(int64_t runID) {
        auto s = status(runID);
        return !runner->Active(runID) && s != "pending" && s != "queued" && s != "running";
    }
    // Starts a run directly for the commit the branch points at now. EXPECT is used because ASSERT
    // cannot return from a function with a result; after a failure the id is 0.
    int64_t trigger(const std::string& branch) {
        auto id = runner->TriggerRun(ctx, "app", "push", commitOf(branch), branch, "", 0, {});
        EXPECT_TRUE(id) << id.error().Message();
        return id.value_or(0);
    }
    std::string commitOf(const std::string& branch) { return git({"rev-parse", branch}); }

    // Asks for pushes but not for tags, and has one step. A run of it therefore gets two step
    // rows, "pipeline setup" and "build", which is why tests wait for a size of 2.
    static constexpr std::string_view onePipeline =
        "image = \"busybox\"\n[on]\npush = true\n[[steps]]\nname = \"build\"\nrun_sh = \"true\"\n";

    // Declared first and so destroyed last: the database file, the repositories and the engine's
    // socket are inside it. In the same way `runner` comes after `database` and is destroyed
    // before it.
    vq::testing::TempDir dir;
    config::Config cfg;
    std::unique_ptr<db::DB> database;
    std::unique_ptr<Runner> runner;
    Context ctx = Context::Background();
    int64_t repoID = 0;
    int64_t userID = 0;
    std::string bare;
};

TEST_F(QueueTest, PushesRecordRunsThatEndSkippedWithoutAnEngine) {
    start();
    // In a push command the all-zero id stands for no object: as the old id it means the ref is
    // created, as the new id that it is deleted.
    const std::string zero(40, '0');
    std::string mainID = commit("refs/heads/main", std::string(onePipeline));
    std::string tagID = commit("refs/tags/v1", std::string(onePipeline));
    commit("refs/notes/x", std::string(onePipeline));
    std::string otherID = commit("refs/heads/other", std::string(onePipeline));
    std::string stale(40, 'e');  // what a refused update asked for

    // The start of a receive-pack request: one pkt-line per ref update, a flush packet "0000",
    // then the pack. The first line carries the capabilities behind a NUL byte, which is added as
    // a char because a NUL inside a string literal would end the text there.
    std::string push =
        PktLine(zero + " " + mainID + " refs/heads/main" + '\0' + "report-status\n") +
        PktLine(zero + " " + tagID + " refs/tags/v1\n") +
        PktLine(zero + " " + otherID + " refs/notes/x\n") +
        PktLine(otherID + " " + zero + " refs/heads/gone\n") +
        PktLine(zero + " " + stale + " refs/heads/other\n") + "0000PACK";
    runner->TriggerForPush(ctx, repoID, push);

    // One run: the tag needs `tag = true`, notes are no branch, a deletion and a refused
    // update start nothing.
    auto ids = runner->queryIDs(ctx, sql::repoRunIDs, {repoID});
    ASSERT_TRUE(ids);
    ASSERT_EQ(ids->size(), 1u);
    int64_t run = (*ids)[0];
    // The run goes on in its own thread after TriggerForPush returns, so its final state has to be
    // waited for.
    ASSERT_TRUE(waitUntil([&] { return finished(run); }));
    EXPECT_EQ(status(run), "skipped");
    EXPECT_EQ(count("SELECT repo_run_id FROM ci_runs WHERE id = ?", {run}), 1);
    EXPECT_EQ(count("SELECT count(*) FROM ci_runs WHERE id = ? AND triggered_by IS NULL "
                    "AND commit_tag IS NULL AND commit_branch = 'main' AND trigger_source = 'push' "
                    "AND finished_at IS NOT NULL",
                    {run}),
              1);
    // Without an engine both the set-up row and the pipeline's own step are recorded with the
    // reason, so the step from the file still shows up.
    EXPECT_EQ(steps(run), (std::vector<std::string>{
                              "pipeline setup|skipped|Skipped: Docker/Podman not available",
                              "build|skipped|Skipped: Docker/Podman not available"}));
}

TEST_F(QueueTest, ANumberingFailureLeavesNoRunBehind) {
    start();
    commit("refs/heads/main", std::string(onePipeline));
    // A TEMP trigger exists only on the connection that made it, so this works as long as
    // TriggerRun writes through the same one. ABORT undoes just the failing statement, so the
    // count of 0 below shows that TriggerRun itself leaves no run row.
    ASSERT_TRUE(database->Exec(ctx,
                               "CREATE TEMP TRIGGER refuse_numbers BEFORE INSERT ON "
                               "ci_run_counters BEGIN SELECT RAISE(ABORT, 'no numbers'); END"));
    auto run = runner->TriggerRun(ctx, "app", "push", commitOf("main"), "main", "", 0, {});
    ASSERT_FALSE(run);
    EXPECT_NE(run.error().Message().find("no numbers"), std::string::npos) << run.error().Message();
    EXPECT_EQ(count("SELECT count(*) FROM ci_runs"), 0);
    EXPECT_EQ(runner->TriggerRun(ctx, "nosuch", "push", "x", "main", "", 0, {}).error().Message(),
              "repository not found");
}

TEST_F(QueueTest, ABreakdownFailsTheRunFreesItsSlotAndTheNextRunStarts) {
    start();
    commit("refs/heads/main", std::string(onePipeline));
    // The hook keeps a reference to this local, so both runs must have ended before the test
    // returns. It is atomic because the hook is called from the runs' side while the test reads
    // it.
    std::atomic<int64_t> broken{0};
    testing::SetRunHook([&](int64_t runID) {
        int64_t none = 0;
        // Only the first run to get here swaps 0 for its id and throws. For the second run the
        // exchange fails, as the value is no longer 0, and it goes on normally.
        if (broken.compare_exchange_strong(none, runID)) throw std::runtime_error("boom");
    });
    int64_t first = trigger("main");
    int64_t second = trigger("main");
    ASSERT_TRUE(waitUntil([&] { return finished(first) && finished(second); }));
    // The run triggered first was also started first. Its step list is empty because the hook
    // threw before any step row was written.
    EXPECT_EQ(broken.load(), first);
    EXPECT_EQ(status(first), "failure");
    EXPECT_TRUE(steps(first).empty());
    EXPECT_EQ(status(second), "skipped");
}

TEST_F(QueueTest, CancelAndRetryInEveryState) {
    // The engine has to be listening before the first trigger; with no socket the run would end as
    // skipped and hold no slot.
    HangingEngine engine(cfg.CIDockerSocket, listsVolumes);
    start();
    commit("refs/heads/feature", std::string(onePipeline));
    // One slot: the first run hangs in its image pull, the others wait.
    int64_t running = trigger("feature");
    // Its step rows are there once the file is read: then the pull hangs.
    ASSERT_TRUE(waitUntil([&] { return steps(running).size() == 2; }));
    // These two are checked without waiting: a run that finds the slot taken is already "queued"
    // when TriggerRun returns.
    int64_t queued = trigger("feature");
    int64_t next = trigger("feature");
    EXPECT_EQ(status(queued), "queued");
    // Positions count from 1 in order of arrival. A run that is not waiting, like the one holding
    // the slot, has position 0.
    EXPECT_EQ(runner->QueuePosition(queued), 1);
    EXPECT_EQ(runner->QueuePosition(next), 2);
    EXPECT_EQ(runner->QueuePosition(running), 0);
    EXPECT_TRUE(runner->Active(running));

    // A queued run leaves the queue and never starts.
    EXPECT_TRUE(runner->CancelRun(ctx, queued));
    EXPECT_EQ(status(queued), "cancelled");
    // With the run ahead of it gone, this one moves from 2 to 1.
    EXPECT_EQ(runner->QueuePosition(next), 1);

    // A pending run in no queue just becomes cancelled.
    auto pending = database->Exec(
        ctx, sql::insertRun,
        {repoID, std::nullopt, "push", commitOf("feature"), "feature", std::nullopt, std::nullopt});
    ASSERT_TRUE(pending);
    EXPECT_TRUE(runner->CancelRun(ctx, pending->LastInsertId));
    EXPECT_EQ(status(pending->LastInsertId), "cancelled");

    // A running run stops; its own thread marks its steps, then the next run starts.
    EXPECT_TRUE(runner->CancelRun(ctx, running));
    // CancelRun has written the status by the time it returns, but the thread still has to come
    // out of the hanging pull and settle the steps, hence the wait for Active() to turn false.
    EXPECT_EQ(status(running), "cancelled");
    ASSERT_TRUE(waitUntil([&] { return !runner->Active(running); }));
    // The step that was interrupted becomes "cancelled" and keeps the error in its log; the one
    // that had not begun becomes "skipped".
    EXPECT_EQ(steps(running),
              (std::vector<std::string>{"pipeline setup|cancelled|Error: context canceled\n",
                                        "build|skipped|Skipped: run was cancelled"}));
    ASSERT_TRUE(waitUntil([&] { return status(next) == "running"; }));
    EXPECT_TRUE(steps(queued).empty());
    EXPECT_EQ(status(queued), "cancelled");

    // A finished run is not changed by a cancel.
    EXPECT_TRUE(runner->CancelRun(ctx, running));
    EXPECT_EQ(status(running), "cancelled");

    // Retried: same id and number, the retrying user, fresh steps and no artifacts.
    std::filesystem::create_directories(runner->artifactDir(running));
    // A file and its row are added so that the retry has something to clear on disk and in the
    // table.
    vq::testing::WriteFile(runner->artifactDir(running) + "/a.txt", "a");
    ASSERT_TRUE(database->Exec(ctx, sql::insertArtifact, {running, "a.txt", 1}));
    // Read before the retry, to be compared with the number afterwards.
    int64_t number = count("SELECT repo_run_id FROM ci_runs WHERE id = ?", {running});
    // `next` is running now, so it is refused. An id with no row gives a different error.
    EXPECT_TRUE(Is(runner->RetryRun(ctx, next, userID).error(), ErrRunNotFinished));
    EXPECT_EQ(runner->RetryRun(ctx, 9999, userID).error().Message(), "run not found");
    ASSERT_TRUE(runner->RetryRun(ctx, running, userID));
    // Queued and not running, because `next` still holds the only slot. That also keeps the reset
    // row still while the checks below look at it.
    EXPECT_EQ(status(running), "queued");
    EXPECT_EQ(count("SELECT repo_run_id FROM ci_runs WHERE id = ?", {running}), number);
    EXPECT_EQ(count("SELECT triggered_by FROM ci_runs WHERE id = ?", {running}), userID);
    EXPECT_EQ(count("SELECT count(*) FROM ci_runs WHERE id = ? AND finished_at IS NULL "
                    "AND started_at IS NULL",
                    {running}),
              1);
    EXPECT_TRUE(steps(running).empty());
    EXPECT_EQ(count("SELECT count(*) FROM ci_artifacts WHERE run_id = ?", {running}), 0);
    EXPECT_FALSE(std::filesystem::exists(runner->artifactDir(running)));
    EXPECT_TRUE(Is(runner->RetryRun(ctx, running, userID).error(), ErrRunNotFinished));

    // Cancelling `next` frees the slot for the retried run, which shows that it really was back in
    // the queue. Both are then ended, so no run hangs on the engine when it goes out of scope.
    EXPECT_TRUE(runner->CancelRun(ctx, next));
    ASSERT_TRUE(waitUntil([&] { return status(running) == "running"; }));
    EXPECT_TRUE(runner->CancelRun(ctx, running));
    ASSERT_TRUE(waitUntil([&] { return finished(next) && finished(running); }));
}

TEST_F(QueueTest, StopRepoGivesUpOnAStuckRunAfterAboutThirtySeconds) {
    HangingEngine engine(cfg.CIDockerSocket, listsVolumes);
    start();
    // The capped cache makes the upkeep ask the engine, which never answers: the cancelled
    // run keeps its slot for the upkeep's two minutes.
    commit("refs/heads/main",
           "image = \"busybox\"\ncache = [{ path = \"/c\", max_size = \"1m\" }]\n[[steps]]\n"
           "name = \"build\"\nrun_sh = \"true\"\n");
    // This pipeline has no [on] table. That does not matter here, as trigger() calls TriggerRun
    // directly and not TriggerForPush.
    int64_t run = trigger("main");
    ASSERT_TRUE(waitUntil([&] { return steps(run).size() == 2; }));
    // Made by hand, so that its absence after StopRepo means something.
    std::filesystem::create_directories(runner->artifactDir(run));

    // StopRepo blocks for about half a minute, so it runs beside the checks on what can be seen
    // meanwhile.
    std::thread stopper([&] {
        auto t0 = std::chrono::steady_clock::now();
        runner->StopRepo(ctx, repoID, "app");
        auto took = std::chrono::steady_clock::now() - t0;
        // One second of slack below the thirty that StopRepo waits for the stuck run.
        EXPECT_GE(took, 29s);
        // Only against a hang.
        EXPECT_LT(took, vq::testing::Scaled(100s));
    });
    // EXPECT and not ASSERT until the join: an early return would destroy a joinable std::thread,
    // which ends the whole process.
    EXPECT_TRUE(waitUntil([&] { return status(run) == "cancelled"; }));
    // Finished, yet in its upkeep: not retried.
    auto retried = runner->RetryRun(ctx, run, userID);
    EXPECT_FALSE(retried);
    // Since the expectation above does not return, error() is read only if there is one.
    if (!retried) {
        EXPECT_TRUE(Is(retried.error(), ErrRunNotFinished));
    }
    stopper.join();
    // StopRepo gave up waiting but did not end the run, and removed its artifacts all the same.
    EXPECT_TRUE(runner->Active(run));
    EXPECT_FALSE(std::filesystem::exists(runner->artifactDir(run)));
    // Stopping the engine ends the call the upkeep hangs in, so the run can leave without using up
    // its two minutes.
    engine.Stop();
    ASSERT_TRUE(waitUntil([&] { return !runner->Active(run); }));
}

// A purge ends at its limit with the engine's failure, whatever the engine hangs on: taking
// connections, the volume listing, the removals, or a run's set-up that holds the volumes'
// lock while its volume is being made.
TEST_F(QueueTest, APurgeEndsAtItsLimitOnAHungEngine) {
    // fmt turns each doubled brace into a single one and fills only the lone pair. For repoID 1
    // the text ends in "com.vellumquire.repo-id":"1"}}]}, a listing with one volume labelled as
    // this repository's.
    const std::string volume = fmt::format(
        R"({{"Volumes":[{{"Name":"v1","Labels":{{"com.vellumquire.repo":"app","com.vellumquire.repo-id":"{}"}}}}]}})",
        repoID);
    struct Case {
        std::string name;
        std::vector<HangingEngine::Canned> answers;
        HangingEngine::Accepting accepting = HangingEngine::Accepting::yes;
        std::string pipeline;  // a run to start first, whose set-up hangs
    };
    // Each case lets the purge or the run get a little further before it hangs. The last one
    // answers the image pull and lists no volumes, so the run's set-up goes on to create its cache
    // volume and gets stuck there.
    const std::vector<Case> cases = {
        {"no connection", {}, HangingEngine::Accepting::no, ""},
        {"no answer", {}, HangingEngine::Accepting::yes, ""},
        {"no removal", {{"GET /v1.47/volumes ", volume}}, HangingEngine::Accepting::yes, ""},
        {"a set-up holds the lock",
         {{"GET /v1.47/volumes ", R"({"Volumes":[]})"}, {"POST /v1.47/images/create", "{}"}},
         HangingEngine::Accepting::yes,
         "image = \"busybox\"\ncache = [\"/c\"]\n[[steps]]\nname = \"s\"\nrun_sh = \"true\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears a socket file a previous case may have left at the path; removing a file that
        // does not exist is no error.
        std::filesystem::remove(cfg.CIDockerSocket);
        HangingEngine engine(cfg.CIDockerSocket, c.answers, c.accepting);
        start();
        // Shortened on the new runner before it is used. Each case makes its own runner, so the
        // limit has to be set each time.
        runner->Limits.Purge = 1s;
        int64_t run = 0;
        if (!c.pipeline.empty()) {
            commit("refs/heads/main", c.pipeline);
            run = trigger("main");
            // The purge must not begin until the set-up has asked for its volume, since that is
            // when it holds the lock the case is about.
            ASSERT_TRUE(waitUntil([&] {
                auto seen = engine.Requests();
                return std::any_of(seen.begin(), seen.end(), [](const std::string& line) {
                    return line.starts_with("POST /v1.47/volumes/create");
                });
            }));
        }
        auto purged = runner->PurgeRepoCaches(ctx, repoID, "app");
        ASSERT_FALSE(purged);
        EXPECT_TRUE(Is(purged.error(), ErrDeadlineExceeded)) << purged.error().Message();
        if (run) {
            // The set-up is still stuck on the engine, so the run is cancelled and waited for
            // before the runner goes.
            runner->CancelRun(ctx, run);
            ASSERT_TRUE(waitUntil([&] { return finished(run); }));
        }
        // Dropped before the engine, which goes out of scope at the end of this round, and before
        // start() makes the next one.
        runner.reset();
    }
}

// An engine that answers what a run needs but for the commands it is told to run, and for the
// files it is asked to hand back: steps, conditions and artifacts still end at their limits.
const std::vector<HangingEngine::Canned> runsUntilExec = {
    {"GET /v1.47/volumes ", R"({"Volumes":[]})"},
    {"POST /v1.47/images/create", "{}"},
    {"DELETE /v1.47/containers/", "{}"},
    {"POST /v1.47/containers/create", R"({"Id":"c1"})"},
    {"POST /v1.47/containers/c1/start", "{}"},
    {"POST /v1.47/containers/c1/exec", R"({"Id":"e1"})"},
    {"GET /v1.47/exec/e1/json", R"({"ExitCode":0})"},
};

TEST_F(QueueTest, ARunIfThatTimesOutSaysSo) {
    HangingEngine engine(cfg.CIDockerSocket, runsUntilExec);
    start();
    // The step's timeout of 1 covers the run_if command too: starting the exec has no canned
    // answer, so the condition hangs until then.
    commit("refs/heads/main",
           "image = \"busybox\"\n[[steps]]\nname = \"slow\"\ntimeout = 1\nrun_if = \"sleep 9\"\n"
           "run_sh = \"true\"\n[[steps]]\nname = \"after\"\nalways = true\nrun_sh = \"true\"\n");
    int64_t run = trigger("main");
    ASSERT_TRUE(waitUntil([&] { return finished(run); }));
    EXPECT_EQ(status(run), "failure");
    // `always = true` does not carry the last step past a run_if that timed out; it is skipped
    // with a reason of its own.
    EXPECT_EQ(steps(run), (std::vector<std::string>{
                              "pipeline setup|success|", "slow|failure|run_if timed out after 1s\n",
                              "after|skipped|Skipped: previous step's run_if timed out"}));
    // Its container went with it.
    auto seen = engine.Requests();
    EXPECT_EQ(
        std::count(seen.begin(), seen.end(), "DELETE /v1.47/containers/c1?force=true HTTP/1.1"), 1);
}

TEST_F(QueueTest, ArtifactsThatNeverComeEndAtTheirLimit) {
    auto answers = runsUntilExec;
    // Now the exec start is answered, with no output, and the canned exit code is 0. The step's
    // command succeeds, and the first thing left hanging is fetching the published file.
    answers.push_back({"POST /v1.47/exec/e1/start", ""});
    HangingEngine engine(cfg.CIDockerSocket, answers);
    start();
    runner->Limits.Artifacts = 1s;
    commit("refs/heads/main",
           "image = \"busybox\"\n[[steps]]\nname = \"build\"\nrun_sh = \"true\"\n"
           "publish_file = \"/out.txt\"\n");
    int64_t run = trigger("main");
    ASSERT_TRUE(waitUntil([&] { return finished(run); }));
    // An artifact that could not be fetched leaves a line in the step's log but does not fail the
    // step or the run.
    EXPECT_EQ(status(run), "success");
    EXPECT_EQ(steps(run),
              (std::vector<std::string>{
                  "pipeline setup|success|",
                  "build|success|Artifact /out.txt not published: context deadline exceeded\n"}));
    EXPECT_EQ(count("SELECT count(*) FROM ci_artifacts"), 0);
}

TEST_F(QueueTest, StartUpCancelsLeftOversWithinItsBoundOnAHungEngine) {
    HangingEngine engine(cfg.CIDockerSocket, listsVolumes);
    start();
    auto run =
        database->Exec(ctx, sql::insertRun,
                       {repoID, std::nullopt, "push", "abc", "main", std::nullopt, std::nullopt});
    ASSERT_TRUE(run);
    int64_t id = run->LastInsertId;
    // The rows are written directly to look like a run cut off by a server stop: one step running
    // with part of a log, one not begun. No thread belongs to them.
    runner->execSQL(ctx, sql::setRunRunning, {db::NowISO(), id});
    int64_t step = runner->insertStep(ctx, id, "build", "running", true);
    runner->execSQL(ctx, sql::setStepLog, {"half a line", step});
    int64_t waiting = runner->insertStep(ctx, id, "test", "pending", false);

    auto t0 = std::chrono::steady_clock::now();
    // CancelStaleRuns settles the rows and SweepStaleRuns turns to the engine. The time limit
    // below covers both together.
    EXPECT_TRUE(runner->CancelStaleRuns(ctx));
    runner->SweepStaleRuns(ctx);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 100s);
    EXPECT_EQ(status(id), "cancelled");
    // The running step keeps what it had logged and gains the notice on a new line, while the
    // pending step's log is the notice alone.
    EXPECT_EQ(steps(id),
              (std::vector<std::string>{"build|cancelled|half a line\nSkipped: run was cancelled",
                                        "test|cancelled|Skipped: run was cancelled"}));
    (void)waiting;
}

// Start-up's sweep removes every container of this server's CI: a run triggered while it waits
// on the engine starts only once it has ended.
TEST_F(QueueTest, ARunWaitsForTheStartUpSweep) {
    HangingEngine engine(cfg.CIDockerSocket);
    start();
    auto stale =
        database->Exec(ctx, sql::insertRun,
                       {repoID, std::nullopt, "push", "abc", "main", std::nullopt, std::nullopt});
    ASSERT_TRUE(stale);
    runner->execSQL(ctx, sql::setRunRunning, {db::NowISO(), stale->LastInsertId});
    ASSERT_TRUE(runner->CancelStaleRuns(ctx));
    EXPECT_EQ(status(stale->LastInsertId), "cancelled");
    // The sweep gets a context of its own, so the test can end it while the engine still gives no
    // answer.
    auto [sweeping, endSweep] = WithCancel(ctx);
    runner->SweepStaleRunsInBackground(sweeping);
    // One request has reached the engine, so the sweep is known to be under way before the run is
    // triggered.
    ASSERT_EQ(engine.Requests(1).size(), 1u);

    commit("refs/heads/main", std::string(onePipeline));
    const int64_t run = trigger("main");
    // Held back by the sweep, the run is "pending" and not "queued", although the slot is free.
    EXPECT_FALSE(runner->Active(run));
    EXPECT_EQ(status(run), "pending");

    endSweep();
    EXPECT_TRUE(waitUntil([&] { return runner->Active(run); }));
    // The engine answers nothing, so it is stopped to let the run that has now started come to an
    // end.
    engine.Stop();
    ASSERT_TRUE(waitUntil([&] { return finished(run); }));
}

// Start-up removes the artifact directories of runs that are gone, like those of a repository
// whose deletion it finished, and keeps the others and what it did not name.
TEST_F(QueueTest, StartUpRemovesTheArtifactsOfRunsThatAreGone) {
    start();
    auto insertRun = [&](int64_t repo) {
        auto run =
            database->Exec(ctx, sql::insertRun,
                           {repo, std::nullopt, "push", "abc", "main", std::nullopt, std::nullopt});
        EXPECT_TRUE(run);
        std::filesystem::create_directories(runner->artifactDir(run->LastInsertId));
        vq::testing::WriteFile(runner->artifactDir(run->LastInsertId) + "/out.txt", "x");
        return run->LastInsertId;
    };
    const int64_t kept = insertRun(repoID);
    // Marked as finished so that it is not one of the left-over runs CancelStaleRuns cancels.
    runner->execSQL(ctx, "UPDATE ci_runs SET status = 'success' WHERE id = ?", {kept});
    auto gone = database->CreateRepo(ctx, "gone", std::nullopt, false, "main", db::NowISO());
    ASSERT_TRUE(gone);
    const int64_t ofGone = insertRun(gone->ID);
    ASSERT_TRUE(database->DeleteRepo(ctx, gone->ID));
    // For run 2 this is "02": the same number, but not the name artifactDir() gives. It must stay,
    // so a directory has to match by its exact name and not by its parsed value.
    const std::string notARun = cfg.CIArtifactsDir() + "/0" + std::to_string(ofGone);
    const std::string other = cfg.CIArtifactsDir() + "/notes";
    std::filesystem::create_directories(notARun);
    std::filesystem::create_directories(other);

    EXPECT_TRUE(runner->CancelStaleRuns(ctx));
    EXPECT_TRUE(std::filesystem::exists(runner->artifactDir(kept) + "/out.txt"));
    EXPECT_FALSE(std::filesystem::exists(runner->artifactDir(ofGone)));
    EXPECT_TRUE(std::filesystem::exists(notARun));
    EXPECT_TRUE(std::filesystem::exists(other));
}

}  // namespace
}  // namespace vq::ci
