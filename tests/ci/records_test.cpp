/*
 * Checks the CI statements and the runner's small database helpers directly against a fresh
 * database, with no run started and so no engine or git repository needed. The tests put in run
 * and step rows, apply statements in the order a run would, and read the rows back. Two
 * table-driven tests then take statements one by one: the first compares the stored log size with
 * the log after each write, the second checks that statements prepare and run. The rows build up
 * within a test, so the order of the cases and the expected totals belong together.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/log.hpp"
#include "ci/runner.hpp"
#include "ci/statements.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "support/process.hpp"

namespace vq::ci {
namespace {

// Unlike a fixture that starts runs, this one makes the runner in SetUp and uses it only for its
// helpers. `database` is declared before `runner`, so the runner is destroyed first.
class RecordsTest : public ::testing::Test {
protected:
    void SetUp() override {
        cfg.DataDir = dir.Path();
        auto opened = db::Open(cfg.DBPath());
        ASSERT_TRUE(opened);
        database = std::move(*opened);
        runner = New(cfg, *database);
        auto repo = database->CreateRepo(ctx, "app", std::nullopt, false, "main", db::NowISO());
        ASSERT_TRUE(repo);
        repoID = repo->ID;
    }
    // An empty branch or tag goes through nullString, and loadRun gives it back as "". The run is
    // left unfinished, with no number and no place in the queue.
    int64_t insertRun(std::string_view source, const std::string& branch, const std::string& tag) {
        auto r = database->Exec(ctx, sql::insertRun,
                                {repoID, std::nullopt, source, "abc", nullString(branch),
                                 nullString(tag), std::nullopt});
        EXPECT_TRUE(r);
        return r ? r->LastInsertId : 0;
    }
    std::string status(int64_t runID) {
        return database->QueryText(ctx, "SELECT status FROM ci_runs WHERE id = ?", {runID})
            ->value_or("");
    }

    vq::testing::TempDir dir;
    config::Config cfg;
    std::unique_ptr<db::DB> database;
    std::unique_ptr<Runner> runner;
    Context ctx = Context::Background();
    int64_t repoID = 0;
};

TEST_F(RecordsTest, RunRowsAndTheirLifecycle) {
    int64_t push = insertRun("push", "main", "");
    int64_t tag = insertRun("tag", "", "v1");
    auto row = runner->loadRun(ctx, push);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->RepoID, repoID);
    EXPECT_EQ(row->CommitBranch, "main");
    EXPECT_EQ(row->CommitTag, "");
    EXPECT_EQ(row->Overrides, "");
    EXPECT_EQ(runner->loadRun(ctx, tag)->CommitBranch, "");
    EXPECT_EQ(runner->loadRun(ctx, 999).error().Message(), "run not found");

    // Asking for a number also uses it up, so the second call for the same repository gives 2.
    EXPECT_EQ(*database->QueryInt(ctx, sql::nextRunNumber, {repoID}), 1);
    EXPECT_EQ(*database->QueryInt(ctx, sql::nextRunNumber, {repoID}), 2);
    EXPECT_EQ(*database->QueryInt(ctx, sql::repoIDByName, {"app"}), repoID);

    runner->execSQL(ctx, sql::setRunQueued, {push});
    EXPECT_EQ(status(push), "queued");
    runner->execSQL(ctx, sql::setRunRunning, {db::NowISO(), push});
    runner->execSQL(ctx, sql::cancelRun, {db::NowISO(), push});
    EXPECT_EQ(status(push), "cancelled");
    // finishRun comes after the cancellation here, as it does when a run's thread reports its
    // result late.
    runner->execSQL(ctx, sql::finishRun, {"success", db::NowISO(), push});
    EXPECT_EQ(status(push), "cancelled");  // never over a cancellation
    // The tag run has not been touched since its insert, so it is the only unfinished one; the
    // cancelled push run counts as finished.
    EXPECT_EQ(*runner->queryIDs(ctx, sql::unfinishedRunIDs), std::vector<int64_t>{tag});
    EXPECT_EQ(*runner->queryIDs(ctx, sql::finishedRunIDs, {repoID}), std::vector<int64_t>{push});
    // The first reset makes the run unfinished again, so the second matches no row. The affected
    // count is thus enough to tell whether a retry took hold.
    EXPECT_EQ(database->Exec(ctx, sql::resetRunForRetry, {std::nullopt, push})->RowsAffected, 1);
    EXPECT_EQ(database->Exec(ctx, sql::resetRunForRetry, {std::nullopt, push})->RowsAffected, 0);
    // Both are open at this point, the push run through its reset and the tag run because it never
    // started, so one statement cancels the two.
    runner->execSQL(ctx, sql::cancelStaleRuns, {db::NowISO()});
    EXPECT_EQ(status(push), "cancelled");
    EXPECT_EQ(status(tag), "cancelled");
    EXPECT_EQ(runner->artifactDir(12), dir.Path() + "/ci/artifacts/12");
}

TEST_F(RecordsTest, StepsInInsertionOrder) {
    int64_t run = insertRun("push", "main", "");
    int64_t setup = runner->insertStep(ctx, run, "pipeline setup", "running", true);
    // Two steps share a name, so only their ids tell them apart: the first is failed below while
    // the second stays pending.
    int64_t a = runner->insertStep(ctx, run, "build", "pending", false);
    int64_t b = runner->insertStep(ctx, run, "build", "pending", false);
    ASSERT_GT(setup, 0);
    runner->execSQL(ctx, sql::setStepSuccess, {db::NowISO(), setup});
    runner->execSQL(ctx, sql::setStepRunning, {db::NowISO(), a});
    runner->execSQL(ctx, sql::setStepLog, {"live", a});
    // The final log replaces the live one: "live" is gone and "out" is what is read back.
    runner->execSQL(ctx, sql::finishStep, {"failure", db::NowISO(), "out", a});
    // Touches only steps of the run that are still pending, so the failed step keeps its status
    // and log and the second "build" becomes skipped.
    runner->execSQL(ctx, sql::skipPendingSteps,
                    {db::NowISO(), db::NowISO(), "Skipped: previous step failed", run});
    runner->execSQL(ctx, sql::insertCacheStep, {run, db::NowISO(), db::NowISO(), "Dropped"});
    auto steps = database->ListCiSteps(ctx, run);
    ASSERT_TRUE(steps);
    ASSERT_EQ(steps->size(), 4u);
    EXPECT_EQ((*steps)[0].Name, "pipeline setup");
    EXPECT_EQ((*steps)[0].Status, "success");
    EXPECT_EQ((*steps)[1].Status, "failure");
    EXPECT_EQ((*steps)[1].Log, "out");
    EXPECT_EQ((*steps)[2].Status, "skipped");
    EXPECT_EQ((*steps)[2].Log, "Skipped: previous step failed");
    EXPECT_EQ((*steps)[3].Name, "cache");
    // None of the statements used here sets an exit code, so it stays empty even on the failed
    // step.
    for (const auto& s : *steps) EXPECT_FALSE(s.ExitCode);
    (void)b;

    // A failed insert yields 0, which later updates match no row with.
    std::vector<std::string> lines;
    // The sink refers to the local `lines`, so it is taken away again before the assertions below,
    // which may leave the test early.
    SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
    // No run has this id, so the insert is refused. The error goes to the log and not to the
    // caller, and the same holds for execSQL below.
    EXPECT_EQ(runner->insertStep(ctx, 424242, "x", "pending", false), 0);
    runner->execSQL(ctx, "UPDATE nowhere SET x = 1");
    SetLogSink(nullptr);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[ci] insert step failed: "), std::string::npos);
    EXPECT_NE(lines[1].find("[ci] sql failed: "), std::string::npos);
}

// Every statement that writes a step's log writes the log's size in bytes with it: the run page
// reads the sizes, never the logs, to share its room among them.
TEST_F(RecordsTest, EveryLogWriteWritesItsSize) {
    const int64_t run = insertRun("push", "main", "");
    const std::string now = db::NowISO();
    // Six characters but nine bytes in UTF-8: three letters, two bytes for the accented one, a
    // space and three for the check mark. A size counted in characters would be 6 and fail the
    // comparison.
    const std::string text = "caf\xc3\xa9 \xe2\x9c\x93";
    struct Case {
        std::string_view sql;
        std::string_view status;  // of the step made for the statement; none for no step
        // A function, because the step's id is known only once the step has been inserted.
        std::function<std::vector<db::Arg>(int64_t step)> args;
    } cases[] = {
        {sql::setStepLog, "running",
         [&](int64_t id) -> std::vector<db::Arg> {
             return {text, id};
         }},
        {sql::finishStep, "running",
         [&](int64_t id) -> std::vector<db::Arg> {
             return {"success", now, text, id};
         }},
        {sql::failStepBeforeStart, "pending",
         [&](int64_t id) -> std::vector<db::Arg> {
             return {now, now, text, id};
         }},
        {sql::skipStepCondition, "pending",
         [&](int64_t id) -> std::vector<db::Arg> {
             return {now, now, id};
         }},
        {sql::finishSetupStep, "running",
         [&](int64_t id) -> std::vector<db::Arg> {
             return {"failure", now, text, id};
         }},
        {sql::skipPendingSteps, "pending",
         [&](int64_t) -> std::vector<db::Arg> {
             return {now, now, text, run};
         }},
        {sql::skipPendingStepsWithLog, "pending",
         [&](int64_t) -> std::vector<db::Arg> {
             return {now, text, run};
         }},
        {sql::insertCacheStep, "",
         [&](int64_t) -> std::vector<db::Arg> {
             return {run, now, now, text};
         }},
        // A running step's log gains a line; a pending one's is the line.
        {sql::cancelStaleSteps, "running",
         [&](int64_t id) -> std::vector<db::Arg> {
             runner->execSQL(ctx, sql::setStepLog, {text, id});
             runner->insertStep(ctx, run, "p", "pending", false);
             return {now};
         }},
    };
    for (const auto& c : cases) {
        const int64_t step =
            c.status.empty() ? 0 : runner->insertStep(ctx, run, "s", c.status, false);
        // Called after the step exists and before the statement runs, since the last case uses it
        // to prepare more rows.
        const auto args = c.args(step);
        ASSERT_TRUE(database->Exec(ctx, c.sql, db::Args(args))) << c.sql;
        // SQLite's length() counts characters for text and bytes for a blob, hence the cast. The
        // rows with a matching size must be as many as the rows with a log, over the steps of the
        // earlier cases too.
        EXPECT_EQ(database
                      ->QueryInt(ctx,
                                 "SELECT COUNT(*) FROM ci_steps WHERE log != '' AND "
                                 "log_size = length(CAST(log AS BLOB))")
                      ->value(),
                  database->QueryInt(ctx, "SELECT COUNT(*) FROM ci_steps WHERE log != ''")->value())
            << c.sql;
        EXPECT_EQ(
            database
                ->QueryInt(ctx, "SELECT COUNT(*) FROM ci_steps WHERE log = '' AND log_size != 0")
                ->value(),
            0)
            << c.sql;
    }
    // The nine cases leave one logged step each, and the last adds its extra pending step "p": 9 +
    // 1 = 10.
    EXPECT_EQ(database->QueryInt(ctx, "SELECT COUNT(*) FROM ci_steps WHERE log != ''")->value(),
              10);
}

// Every statement prepares against the schema and runs with arguments of its shape.
TEST_F(RecordsTest, EveryStatementRuns) {
    int64_t run = insertRun("manual", "main", "");
    std::string now = db::NowISO();
    // The statement stops before its list of ids, which is added here with one placeholder. The
    // string needs a name because the cases hold only a view of it.
    const std::string deleteRuns = std::string(sql::deleteRunsIn) + "(" + db::placeholders(1) + ")";
    // No steps are inserted in this test, so updates for step 1 may match nothing; what counts is
    // that the statement is accepted with its arguments. The run is deleted last, as the
    // statements before it refer to it.
    struct Case {
        std::string_view sql;
        std::vector<db::Arg> args;
    } cases[] = {
        {sql::setRepoRunID, {1, run}},
        {sql::setRunPending, {run}},
        {sql::failUnfinishedRun, {now, run}},
        {sql::runRepoID, {run}},
        {sql::repoRunIDs, {repoID}},
        {sql::failStepBeforeStart, {now, now, "bad", 1}},
        {sql::skipStepCondition, {now, now, 1}},
        {sql::finishSetupStep, {"failure", now, "msg", 1}},
        {sql::finishRunningSteps, {"cancelled", now, run}},
        {sql::skipPendingStepsWithLog, {now, "msg", run}},
        {sql::cancelStaleSteps, {now}},
        {sql::deleteRunSteps, {run}},
        {sql::insertArtifact, {run, "dist.tar", 10}},
        {sql::deleteRunArtifacts, {run}},
        {sql::repoSecrets, {repoID}},
        {sql::repoByID, {repoID}},
        {deleteRuns, {run}},
    };
    for (const auto& c : cases) {
        if (c.sql.starts_with("SELECT")) {
            auto rows = database->Query(ctx, c.sql, db::Args(c.args));
            ASSERT_TRUE(rows) << c.sql << ": " << rows.error().Message();
            // A query can also fail while its rows are being fetched, so it is read to the end,
            // where Next() yields false.
            while (true) {
                auto next = rows->Next();
                ASSERT_TRUE(next) << c.sql << ": " << next.error().Message();
                if (!*next) break;
            }
            continue;
        }
        auto r = database->Exec(ctx, c.sql, db::Args(c.args));
        EXPECT_TRUE(r) << c.sql << ": " << r.error().Message();
    }
}

}  // namespace
}  // namespace vq::ci
