/*
 * Runs the SQL behind the CI pages and turns each row into one of the header's structs. A query
 * method gets the DB handle through Self(this), binds its values as parameters and reads the
 * columns strictly by position, so a select list and its scan must change together. A failing
 * statement or scan leaves the method through TRY as an error, while a missing row is an ordinary
 * empty result. For long logs three pieces fit together: ListCiStepHeads gives the sizes, LogShare
 * turns them and a budget into a share, and CiStepLogTails reads the logs cut to that share.
 */
#include "db/ci.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "db/db.hpp"

namespace vq::db {

namespace {

// Carries its own FROM and join, so a caller adds only WHERE and what follows. The LEFT JOIN keeps
// runs that have no triggering user; an inner join would drop them from every list.
constexpr std::string_view kRunColumns =
    "ci_runs.id, ci_runs.repo_id, ci_runs.triggered_by, ci_runs.trigger_source, "
    "ci_runs.commit_sha, ci_runs.commit_branch, ci_runs.commit_tag, ci_runs.status, "
    "ci_runs.variable_overrides, ci_runs.started_at, ci_runs.finished_at, ci_runs.created_at, "
    "ci_runs.repo_run_id, users.username "
    "FROM ci_runs LEFT JOIN users ON users.id = ci_runs.triggered_by";

// Expects the whole log as the last column; LogSize and LogOmitted keep their zeros.
Result<CiStep> scanCiStep(const RowScanner& row) {
    CiStep s;
    TRY(row.Scan(s.ID, s.RunID, s.Name, s.Status, s.ExitCode, s.StartedAt, s.FinishedAt, s.Log));
    return s;
}

Result<CiArtifact> scanCiArtifact(const RowScanner& row) {
    CiArtifact a;
    TRY(row.Scan(a.ID, a.RunID, a.Filename, a.Size, a.CreatedAt));
    return a;
}

Result<CiSecret> scanCiSecret(const RowScanner& row) {
    CiSecret s;
    TRY(row.Scan(s.ID, s.Name, s.Description, s.CreatedAt));
    return s;
}

}  // namespace

// Reads in the order of kRunColumns, the joined username last.
Result<CiRun> scanCiRun(const RowScanner& row) {
    CiRun r;
    TRY(row.Scan(r.ID, r.RepoID, r.TriggeredBy, r.TriggerSource, r.CommitSHA, r.CommitBranch,
                 r.CommitTag, r.Status, r.VariableOverrides, r.StartedAt, r.FinishedAt, r.CreatedAt,
                 r.RepoRunID, r.TriggeredByUsername));
    return r;
}

// The highest id counts as the newest, the same order ListCiRuns uses, so this is the status of
// that list's first run.
Result<std::string> CIQueries::LatestCiRunStatus(const Context& ctx, int64_t repoID) {
    auto status = TRY(Self(this).QueryText(
        ctx, "SELECT status FROM ci_runs WHERE repo_id = ? ORDER BY id DESC LIMIT 1", {repoID}));
    return status.value_or("");
}

Result<int64_t> CIQueries::CountCiRuns(const Context& ctx, int64_t repoID) {
    auto count =
        TRY(Self(this).QueryInt(ctx, "SELECT COUNT(*) FROM ci_runs WHERE repo_id = ?", {repoID}));
    return count.value_or(0);
}

Result<std::vector<CiRun>> CIQueries::ListCiRuns(const Context& ctx, int64_t repoID, int limit,
                                                 int offset) {
    return Self(this).QueryAll(
        ctx,
        fmt::format("SELECT {} WHERE ci_runs.repo_id = ? ORDER BY ci_runs.id DESC LIMIT ? OFFSET ?",
                    kRunColumns),
        {repoID, limit, offset}, scanCiRun);
}

// Both ids must match: a run of another repository comes back as absent, just like one that does
// not exist.
Result<std::optional<CiRun>> CIQueries::CiRunInRepo(const Context& ctx, int64_t runID,
                                                    int64_t repoID) {
    return Self(this).QueryOne(
        ctx, fmt::format("SELECT {} WHERE ci_runs.id = ? AND ci_runs.repo_id = ?", kRunColumns),
        {runID, repoID}, scanCiRun);
}

Result<std::vector<CiStep>> CIQueries::ListCiSteps(const Context& ctx, int64_t runID) {
    return Self(this).QueryAll(ctx,
                               "SELECT id, run_id, name, status, exit_code, started_at, "
                               "finished_at, log FROM ci_steps WHERE run_id = ? ORDER BY id ASC",
                               {runID}, scanCiStep);
}

Result<std::vector<CiStep>> CIQueries::ListCiStepHeads(const Context& ctx, int64_t runID) {
    return Self(this).QueryAll(ctx,
                               "SELECT id, run_id, name, status, exit_code, started_at, "
                               "finished_at, log_size FROM ci_steps WHERE run_id = ? ORDER BY id",
                               {runID}, [](const RowScanner& row) -> Result<CiStep> {
                                   // Not scanCiStep: the eighth column here is the size, which
                                   // that function would store as the log text.
                                   CiStep s;
                                   TRY(row.Scan(s.ID, s.RunID, s.Name, s.Status, s.ExitCode,
                                                s.StartedAt, s.FinishedAt, s.LogSize));
                                   return s;
                               });
}

// The cast to BLOB makes substr count bytes, the unit of log_size, instead of characters. With a
// log of 1000 bytes and a share of 300, it starts at byte 701 and reports 700 omitted; a log of
// 300 bytes or fewer comes whole with 0 omitted. The cut may fall inside a multi-byte character.
// Ids without a step get no entry.
Result<std::map<int64_t, CiLogTail>> CIQueries::CiStepLogTails(const Context& ctx,
                                                               const std::vector<int64_t>& ids,
                                                               int64_t share) {
    std::map<int64_t, CiLogTail> out;
    if (ids.empty()) return out;
    std::vector<Arg> args = int64Args(ids);
    // The share goes first because the statement names it ?1 in several places; SQLite numbers the
    // bare placeholders after it from 2, which matches the ids that follow. A negative share
    // becomes 0, which omits the whole log.
    args.insert(args.begin(), std::max<int64_t>(share, 0));
    // The size is the log's own, written with it: a log that grew since its step was listed
    // is still cut to the share.
    auto rows = TRY(Self(this).Query(
        ctx,
        fmt::format("SELECT id, CASE WHEN log_size > ?1 "
                    "THEN substr(CAST(log AS BLOB), log_size - ?1 + 1) ELSE log END, "
                    "max(log_size - ?1, 0) FROM ci_steps WHERE id IN ({})",
                    placeholders(ids.size())),
        args));
    while (TRY(rows.Next())) {
        int64_t id = 0;
        CiLogTail tail;
        TRY(rows.Row().Scan(id, tail.Log, tail.Omitted));
        out.emplace(id, std::move(tail));
    }
    return out;
}

// For sizes 10, 200, 100 and a budget of 150: the 10 fits the even share of 50 and leaves 140, the
// 100 exceeds the next even share of 70, so 70 is returned and the three logs take 10 + 70 + 70 =
// 150 bytes.
int64_t LogShare(std::vector<int64_t> sizes, int64_t budget) {
    // The shortest logs are shown whole while an even share of what is left still holds them.
    std::sort(sizes.begin(), sizes.end());
    int64_t left = std::max<int64_t>(budget, 0);
    for (size_t i = 0; i < sizes.size(); ++i) {
        // The divisor is the number of logs not yet placed, at least 1 inside the loop. The
        // division rounds down, so the shares never add up to more than what is left.
        const int64_t even = left / static_cast<int64_t>(sizes.size() - i);
        // Sorting makes this final: every later log is at least as long, so all of them are cut to
        // this share.
        if (sizes[i] > even) return even;
        left -= sizes[i];
    }
    // Also the answer for no logs at all. No log_size exceeds this value, so CiStepLogTails then
    // cuts nothing.
    return std::numeric_limits<int64_t>::max();
}

Result<std::vector<CiArtifact>> CIQueries::ListCiArtifacts(const Context& ctx, int64_t runID) {
    return Self(this).QueryAll(ctx,
                               "SELECT id, run_id, filename, size, created_at FROM ci_artifacts "
                               "WHERE run_id = ? ORDER BY id ASC",
                               {runID}, scanCiArtifact);
}

// A run without artifacts forms no group and so has no entry; the reader must take a missing id as
// 0.
Result<std::map<int64_t, int64_t>> CIQueries::CiArtifactCounts(const Context& ctx,
                                                               const std::vector<int64_t>& runIDs) {
    std::map<int64_t, int64_t> out;
    if (runIDs.empty()) return out;
    auto rows = TRY(Self(this).Query(
        ctx,
        fmt::format(
            "SELECT run_id, COUNT(*) FROM ci_artifacts WHERE run_id IN ({}) GROUP BY run_id",
            placeholders(runIDs.size())),
        int64Args(runIDs)));
    while (TRY(rows.Next())) {
        int64_t runID = 0, count = 0;
        TRY(rows.Row().Scan(runID, count));
        out[runID] = count;
    }
    return out;
}

Result<std::map<int64_t, std::string>> CIQueries::CiStepFaults(const Context& ctx,
                                                               const std::vector<int64_t>& runIDs,
                                                               std::string_view step) {
    std::map<int64_t, std::string> out;
    if (runIDs.empty()) return out;
    std::vector<Arg> args = int64Args(runIDs);
    // Bound after the run ids because its placeholder follows the IN list in the statement.
    args.emplace_back(step);
    auto rows = TRY(Self(this).Query(
        ctx,
        fmt::format("SELECT run_id, substr(log, 1, 512) FROM ci_steps WHERE run_id IN ({}) AND "
                    "name = ? AND status IN ('skipped', 'failure')",
                    placeholders(runIDs.size())),
        args));
    while (TRY(rows.Next())) {
        int64_t runID = 0;
        std::string log;
        TRY(rows.Row().Scan(runID, log));
        out[runID] = std::move(log);
    }
    return out;
}

// The join exists only for the check on the repository: an artifact is found only if its run and
// that run's repository both match.
Result<std::optional<CiArtifact>> CIQueries::CiArtifactInRun(const Context& ctx, int64_t artifactID,
                                                             int64_t runID, int64_t repoID) {
    return Self(this).QueryOne(
        ctx,
        "SELECT ci_artifacts.id, ci_artifacts.run_id, ci_artifacts.filename, ci_artifacts.size, "
        "ci_artifacts.created_at FROM ci_artifacts JOIN ci_runs ON ci_runs.id = "
        "ci_artifacts.run_id "
        "WHERE ci_artifacts.id = ? AND ci_artifacts.run_id = ? AND ci_runs.repo_id = ?",
        {artifactID, runID, repoID}, scanCiArtifact);
}

Result<std::vector<CiSecret>> CIQueries::ListCiSecrets(const Context& ctx, int64_t repoID) {
    return Self(this).QueryAll(ctx,
                               "SELECT id, name, description, created_at FROM ci_secrets "
                               "WHERE repo_id = ? ORDER BY name ASC",
                               {repoID}, scanCiSecret);
}

// Relies on a unique constraint over repo_id and name, without which SQLite rejects the conflict
// clause. `excluded` is the row that was to be inserted, so an absent description also clears the
// stored one.
Result<void> CIQueries::UpsertCiSecret(const Context& ctx, int64_t repoID, std::string_view name,
                                       std::string_view value,
                                       std::optional<std::string_view> description) {
    TRY(Self(this).Exec(ctx,
                        "INSERT INTO ci_secrets (repo_id, name, value, description) "
                        "VALUES (?, ?, ?, ?) ON CONFLICT(repo_id, name) DO UPDATE SET "
                        "value = excluded.value, description = excluded.description",
                        {repoID, name, value, description}));
    return {};
}

// A secret that is missing or belongs to another repository deletes nothing and still counts as
// success.
Result<void> CIQueries::DeleteCiSecret(const Context& ctx, int64_t secretID, int64_t repoID) {
    TRY(Self(this).Exec(ctx, "DELETE FROM ci_secrets WHERE id = ? AND repo_id = ?",
                        {secretID, repoID}));
    return {};
}

}  // namespace vq::db
