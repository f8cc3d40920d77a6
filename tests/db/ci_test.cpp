/*
 * Exercises the CI queries of DB against a real database file. SetUp adds one user and two
 * repositories; the second holds rows that queries scoped to the first must leave out. The tests
 * write runs, steps and artifacts with plain SQL, parents first because foreign keys are enforced,
 * and read them back through the query methods, while secrets are written through UpsertCiSecret.
 * A lookup by id that finds nothing succeeds with an empty optional, so a check has to tell a
 * failed result from an absent value.
 */
#include <gtest/gtest.h>

#include "family_fixture.hpp"

namespace vq::db {
namespace {

class CIQueriesTest : public testing::FamilyTest {
protected:
    void SetUp() override {
        // The base opens the database, which AddUser and AddRepo write to, so it must run first.
        FamilyTest::SetUp();
        ada = AddUser("ada");
        repo = AddRepo("tool");
        other = AddRepo("other");
    }

    // Runs are the CI engine's to write; the tests insert them as it would.
    int64_t AddRun(int64_t repoID, std::string_view status,
                   std::optional<int64_t> by = std::nullopt,
                   std::optional<std::string> finishedAt = std::nullopt) {
        // An absent user or finish time is stored as NULL. On failure the test is marked as failed
        // and 0 is returned; the streamed error text is evaluated only then.
        auto r = db->Exec(bg,
                          "INSERT INTO ci_runs (repo_id, triggered_by, trigger_source, commit_sha, "
                          "status, finished_at) VALUES (?, ?, 'push', 'abc', ?, ?)",
                          {repoID, by, status, finishedAt});
        EXPECT_TRUE(r) << r.error().Message();
        return r ? r->LastInsertId : 0;
    }

    int64_t AddArtifact(int64_t runID, std::string_view name) {
        auto r = db->Exec(bg, "INSERT INTO ci_artifacts (run_id, filename, size) VALUES (?, ?, 7)",
                          {runID, name});
        EXPECT_TRUE(r) << r.error().Message();
        return r ? r->LastInsertId : 0;
    }

    int64_t ada = 0, repo = 0, other = 0;
};

TEST_F(CIQueriesTest, RunsNewestFirst) {
    EXPECT_EQ(*db->LatestCiRunStatus(bg, repo), "");
    EXPECT_EQ(*db->CountCiRuns(bg, repo), 0);
    int64_t first = AddRun(repo, "success", std::nullopt, "2024-01-03T00:00:00.000Z");
    int64_t second = AddRun(repo, "failed", ada, "2024-01-02T00:00:00.000Z");
    // This run has the highest id of all, so a query that forgot the repository would answer
    // running and count three.
    int64_t foreign = AddRun(other, "running");
    // The highest id counts, even though the older run finished later.
    EXPECT_EQ(*db->LatestCiRunStatus(bg, repo), "failed");
    EXPECT_EQ(*db->CountCiRuns(bg, repo), 2);

    auto runs = db->ListCiRuns(bg, repo, 20, 0);
    ASSERT_TRUE(runs) << runs.error().Message();
    ASSERT_EQ(runs->size(), 2u);
    EXPECT_EQ((*runs)[0].ID, second);
    EXPECT_EQ((*runs)[0].TriggeredByUsername, "ada");
    EXPECT_EQ((*runs)[0].CommitSHA, "abc");
    EXPECT_FALSE((*runs)[0].CommitBranch);
    EXPECT_FALSE((*runs)[0].RepoRunID);
    EXPECT_EQ((*runs)[0].CreatedAt.size(), 19u) << "the column default's form";
    EXPECT_EQ((*runs)[1].ID, first);
    // Limit 1 with offset 1 skips the newest run.
    EXPECT_EQ(db->ListCiRuns(bg, repo, 1, 1)->at(0).ID, first);

    EXPECT_TRUE(db->CiRunInRepo(bg, first, repo)->has_value());
    EXPECT_FALSE(db->CiRunInRepo(bg, foreign, repo)->has_value());

    // The run outlives its user: the reference becomes NULL, and the lookup must still return a
    // run that has no matching user.
    ASSERT_TRUE(db->Exec(bg, "DELETE FROM users WHERE id = ?", {ada}));
    auto orphan = db->CiRunInRepo(bg, second, repo);
    ASSERT_TRUE(orphan && *orphan);
    EXPECT_FALSE((*orphan)->TriggeredBy);
    EXPECT_FALSE((*orphan)->TriggeredByUsername);
}

TEST_F(CIQueriesTest, StepsAndArtifacts) {
    int64_t run = AddRun(repo, "success");
    int64_t bare = AddRun(repo, "success");
    int64_t foreignRun = AddRun(other, "success");
    ASSERT_TRUE(db->Exec(bg,
                         "INSERT INTO ci_steps (run_id, name, status, exit_code, log) VALUES (?, "
                         "'build', 'success', 0, 'ok')",
                         {run}));
    // Only the name is given, so status and exit code below come from the column defaults.
    ASSERT_TRUE(db->Exec(bg, "INSERT INTO ci_steps (run_id, name) VALUES (?, 'test')", {run}));
    auto steps = db->ListCiSteps(bg, run);
    ASSERT_TRUE(steps) << steps.error().Message();
    ASSERT_EQ(steps->size(), 2u);
    EXPECT_EQ((*steps)[0].Name, "build");
    EXPECT_EQ((*steps)[0].ExitCode, 0);
    EXPECT_EQ((*steps)[0].Log, "ok");
    EXPECT_EQ((*steps)[1].Status, "pending");
    EXPECT_FALSE((*steps)[1].ExitCode);

    int64_t a = AddArtifact(run, "a.tar");
    AddArtifact(run, "b.tar");
    int64_t foreignArtifact = AddArtifact(foreignRun, "c.tar");
    auto artifacts = db->ListCiArtifacts(bg, run);
    ASSERT_EQ(artifacts->size(), 2u);
    EXPECT_EQ((*artifacts)[0].Filename, "a.tar");
    EXPECT_EQ((*artifacts)[0].Size, 7);

    auto counts = db->CiArtifactCounts(bg, {run, bare, foreignRun});
    ASSERT_TRUE(counts);
    // A run without artifacts has no key, so readers of the map must take a missing key as zero.
    EXPECT_EQ(*counts, (std::map<int64_t, int64_t>{{run, 2}, {foreignRun, 1}}));
    auto none = db->CiArtifactCounts(Ended(), {});
    ASSERT_TRUE(none) << "an empty id list runs no statement";
    EXPECT_TRUE(none->empty());

    // The artifact, its run and its repository must all agree; one mismatch gives no value, not an
    // error.
    struct Case {
        int64_t artifact, run, repo;
        bool found;
    };
    const Case cases[] = {
        {a, run, repo, true},
        {a, bare, repo, false},  // another run
        {a, run, other, false},  // the run is another repository's
        {foreignArtifact, foreignRun, repo, false},
        {foreignArtifact, foreignRun, other, true},
    };
    for (const auto& c : cases) {
        auto found = db->CiArtifactInRun(bg, c.artifact, c.run, c.repo);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->has_value(), c.found) << c.artifact << " " << c.run << " " << c.repo;
    }
}

// A page's logs share one budget: short logs whole, the long ones cut to an even share of the
// rest, each to its last bytes, with how much was cut; bytes that are no text stay bytes. The
// sizes come from the steps' list, which reads no log.
TEST_F(CIQueriesTest, StepLogsWithinABudget) {
    int64_t run = AddRun(repo, "running");
    const std::string head(300, 'h');
    const std::string tail("\xff\x00end", 5);
    for (const auto& log :
         {std::string("short"), head + tail, std::string(1000, 'b'), std::string()}) {
        // Casting to a blob makes length count bytes; for text SQLite counts characters and stops
        // at the first NUL.
        ASSERT_TRUE(db->Exec(bg,
                             "INSERT INTO ci_steps (run_id, name, log, log_size) "
                             "VALUES (?1, 's', ?2, length(CAST(?2 AS BLOB)))",
                             {run, log}));
    }
    // The logs hold 5, 305, 1000 and 0 bytes, 1310 in all. With 405, the 5 stays whole and 400 is
    // left for two logs, 200 each, cutting 105 and 800. With 1305, an even share of 650 covers 305
    // whole, so 995 is left for the last long log and 5 bytes are cut.
    struct Case {
        int64_t budget;
        std::vector<int64_t> shown, omitted;
    };
    const Case cases[] = {
        {2000, {5, 305, 1000, 0}, {0, 0, 0, 0}},    // all fit
        {1305, {5, 305, 995, 0}, {0, 0, 5, 0}},     // one byte of the budget short of the whole
        {405, {5, 200, 200, 0}, {0, 105, 800, 0}},  // two long logs share what "short" leaves
        {0, {0, 0, 0, 0}, {5, 305, 1000, 0}},
    };
    for (const auto& c : cases) {
        auto steps = db->ListCiStepHeads(bg, run);
        ASSERT_TRUE(steps) << steps.error().Message();
        std::vector<int64_t> sizes, ids;
        for (const auto& step : *steps) {
            EXPECT_TRUE(step.Log.empty());
            sizes.push_back(step.LogSize);
            ids.push_back(step.ID);
        }
        EXPECT_EQ(sizes, (std::vector<int64_t>{5, 305, 1000, 0}));
        // sizes and ids run in parallel, so each share lines up with its step by position; the
        // result is keyed by id. Steps with an empty log or a share of zero have an entry too, or
        // at() below would throw.
        auto tails = db->CiStepLogTails(bg, ids, LogShare(sizes, c.budget));
        ASSERT_TRUE(tails) << tails.error().Message();
        std::vector<int64_t> shown, omitted;
        for (int64_t id : ids) {
            shown.push_back(static_cast<int64_t>(tails->at(id).Log.size()));
            omitted.push_back(tails->at(id).Omitted);
        }
        EXPECT_EQ(shown, c.shown) << c.budget;
        EXPECT_EQ(omitted, c.omitted) << c.budget;
        // Cutting 305 to 200 takes 105 bytes off the front, all of them from head, so tail must
        // survive whole.
        if (c.budget == 405) {
            EXPECT_TRUE(tails->at(ids[1]).Log.ends_with(tail));
        }
    }
}

TEST_F(CIQueriesTest, SecretsKeepTheirRowAndNeverShowTheValue) {
    ASSERT_TRUE(db->UpsertCiSecret(bg, repo, "TOKEN", "s3cret", "deploy"));
    ASSERT_TRUE(db->UpsertCiSecret(bg, repo, "API_KEY", "k", std::nullopt));
    // Names are unique per repository only, so the same name elsewhere is a separate row.
    ASSERT_TRUE(db->UpsertCiSecret(bg, other, "TOKEN", "elsewhere", std::nullopt));
    auto secrets = db->ListCiSecrets(bg, repo);
    ASSERT_TRUE(secrets);
    ASSERT_EQ(secrets->size(), 2u);
    EXPECT_EQ((*secrets)[0].Name, "API_KEY");
    EXPECT_EQ((*secrets)[1].Name, "TOKEN");
    EXPECT_EQ((*secrets)[1].Description, "deploy");
    int64_t id = (*secrets)[1].ID;

    // Dating the row back makes a kept row visible: a new one made within the same second could
    // carry the same time.
    ASSERT_TRUE(db->Exec(
        bg, "UPDATE ci_secrets SET created_at = '2020-01-01 00:00:00' WHERE id = ?", {id}));
    ASSERT_TRUE(db->UpsertCiSecret(bg, repo, "TOKEN", "rotated", std::nullopt));
    secrets = db->ListCiSecrets(bg, repo);
    EXPECT_EQ((*secrets)[1].ID, id);
    EXPECT_EQ((*secrets)[1].CreatedAt, "2020-01-01 00:00:00");
    EXPECT_FALSE((*secrets)[1].Description) << "an absent description clears the old one";
    EXPECT_EQ(*db->QueryText(bg, "SELECT value FROM ci_secrets WHERE id = ?", {id}), "rotated");
    EXPECT_EQ(*db->QueryText(bg, "SELECT value FROM ci_secrets WHERE repo_id = ?", {other}),
              "elsewhere");

    // Another repository's id deletes nothing.
    ASSERT_TRUE(db->DeleteCiSecret(bg, id, other));
    // The call above succeeds although it matched no row, so only the count tells whether anything
    // was deleted.
    EXPECT_EQ(db->ListCiSecrets(bg, repo)->size(), 2u);
    ASSERT_TRUE(db->DeleteCiSecret(bg, id, repo));
    EXPECT_EQ(db->ListCiSecrets(bg, repo)->size(), 1u);
}

}  // namespace
}  // namespace vq::db
