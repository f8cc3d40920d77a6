// Every statement the CI engine runs, in one place. "now" is bound by the caller as NowISO.
#pragma once

#include <string_view>

namespace vq::ci::sql {

// ci_runs
// 1: repo_id, triggered_by, trigger_source, commit_sha, commit_branch, commit_tag, overrides.
inline constexpr std::string_view insertRun =
    "INSERT INTO ci_runs (repo_id, triggered_by, trigger_source, commit_sha, commit_branch, "
    "commit_tag, status, variable_overrides) VALUES (?, ?, ?, ?, ?, ?, 'pending', ?)";
// Binds the number first and the row id second. `insertRun` names no `repo_run_id`, so a new run
// gets its number only here, from `nextRunNumber`.
inline constexpr std::string_view setRepoRunID = "UPDATE ci_runs SET repo_run_id = ? WHERE id = ?";
// Matches on the id alone, as do `setRunPending` and `setRunRunning`: none of the three looks at
// the status it replaces, so the caller has to know where the run stands.
inline constexpr std::string_view setRunQueued =
    "UPDATE ci_runs SET status = 'queued' WHERE id = ?";
inline constexpr std::string_view setRunPending =
    "UPDATE ci_runs SET status = 'pending' WHERE id = ?";
inline constexpr std::string_view setRunRunning =
    "UPDATE ci_runs SET status = 'running', started_at = ? WHERE id = ?";
// A cancellation that got in first wins: the row keeps 'cancelled' and its own finish time, and
// the update changes no row.
inline constexpr std::string_view finishRun =
    "UPDATE ci_runs SET status = ?, finished_at = ? WHERE id = ? AND status != 'cancelled'";
// Stricter than `finishRun`: a run that already ended, say as 'success', keeps its result and
// finish time.
inline constexpr std::string_view failUnfinishedRun =
    "UPDATE ci_runs SET status = 'failure', finished_at = ? WHERE id = ? "
    "AND status IN ('pending', 'queued', 'running')";
// Changes no row when the run has already ended, so a late cancellation can't replace a result.
inline constexpr std::string_view cancelRun =
    "UPDATE ci_runs SET status = 'cancelled', finished_at = ? WHERE id = ? "
    "AND status IN ('pending', 'queued', 'running')";
// Covers the runs of all repositories and leaves none for `unfinishedRunIDs` to find, so ids that
// are still needed have to be read before it.
inline constexpr std::string_view cancelStaleRuns =
    "UPDATE ci_runs SET status = 'cancelled', finished_at = ? "
    "WHERE status IN ('pending', 'queued', 'running')";
// The status condition lets one retry through: a second one finds the run 'pending' and changes no
// row. The run's number, commit and overrides stay, while the user becomes the one who retried.
inline constexpr std::string_view resetRunForRetry =
    "UPDATE ci_runs SET status = 'pending', triggered_by = ?, started_at = NULL, "
    "finished_at = NULL WHERE id = ? "
    "AND status IN ('success', 'failure', 'warning', 'cancelled', 'skipped')";
inline constexpr std::string_view deleteRun = "DELETE FROM ci_runs WHERE id = ?";
// Followed by an IN list of ids; steps and artifact rows go with the runs.
inline constexpr std::string_view deleteRunsIn = "DELETE FROM ci_runs WHERE id IN ";
inline constexpr std::string_view loadRun =
    "SELECT repo_id, trigger_source, commit_sha, commit_branch, commit_tag, variable_overrides "
    "FROM ci_runs WHERE id = ?";
inline constexpr std::string_view runRepoID = "SELECT repo_id FROM ci_runs WHERE id = ?";
inline constexpr std::string_view allRunIDs = "SELECT id FROM ci_runs";
inline constexpr std::string_view repoRunIDs = "SELECT id FROM ci_runs WHERE repo_id = ?";
inline constexpr std::string_view unfinishedRunIDs =
    "SELECT id FROM ci_runs WHERE status IN ('pending', 'queued', 'running')";
// Newest first, the higher id winning a tie, so skipping the first N rows leaves the oldest runs.
// SQLite sorts NULL lowest, so a run without a finish time comes last.
inline constexpr std::string_view finishedRunIDs =
    "SELECT id FROM ci_runs WHERE repo_id = ? "
    "AND status IN ('success', 'failure', 'warning', 'cancelled', 'skipped') "
    "ORDER BY finished_at DESC, id DESC";

// ci_steps. Every statement that writes a log writes its length in bytes (log_size) with it, so
// that the run page learns the sizes without reading a log.
inline constexpr std::string_view insertStep =
    "INSERT INTO ci_steps (run_id, name, status, started_at) VALUES (?, ?, ?, ?)";
// The cast makes `length` count bytes: on text it counts characters, so "é" would give 1 instead
// of 2. Numbered parameters let one bound log serve both columns.
inline constexpr std::string_view insertCacheStep =
    "INSERT INTO ci_steps (run_id, name, status, started_at, finished_at, log, log_size) "
    "VALUES (?1, 'cache', 'success', ?2, ?3, ?4, length(CAST(?4 AS BLOB)))";
inline constexpr std::string_view setStepSuccess =
    "UPDATE ci_steps SET status = 'success', finished_at = ? WHERE id = ?";
inline constexpr std::string_view setStepRunning =
    "UPDATE ci_steps SET status = 'running', started_at = ? WHERE id = ?";
// Replaces the whole log instead of appending, so the caller binds all the text so far.
inline constexpr std::string_view setStepLog =
    "UPDATE ci_steps SET log = ?1, log_size = length(CAST(?1 AS BLOB)) WHERE id = ?2";
inline constexpr std::string_view finishStep =
    "UPDATE ci_steps SET status = ?1, finished_at = ?2, log = ?3, "
    "log_size = length(CAST(?3 AS BLOB)) WHERE id = ?4";
// The message stands twice, as the log and as the text measured for its size (26 bytes), and both
// have to change together.
inline constexpr std::string_view skipStepCondition =
    "UPDATE ci_steps SET status = 'skipped', started_at = ?, finished_at = ?, "
    "log = 'Skipped: condition not met', "
    "log_size = length(CAST('Skipped: condition not met' AS BLOB)) WHERE id = ?";
// Sets the start time too, as a step that fails this early has not been through `setStepRunning`.
inline constexpr std::string_view failStepBeforeStart =
    "UPDATE ci_steps SET status = 'failure', started_at = ?1, finished_at = ?2, log = ?3, "
    "log_size = length(CAST(?3 AS BLOB)) WHERE id = ?4";
inline constexpr std::string_view skipPendingSteps =
    "UPDATE ci_steps SET status = 'skipped', started_at = ?1, finished_at = ?2, log = ?3, "
    "log_size = length(CAST(?3 AS BLOB)) WHERE run_id = ?4 AND status = 'pending'";
// Does nothing once the step has left 'running', so the status and log it ended with stay.
inline constexpr std::string_view finishSetupStep =
    "UPDATE ci_steps SET status = ?1, finished_at = ?2, log = ?3, "
    "log_size = length(CAST(?3 AS BLOB)) WHERE id = ?4 AND status = 'running'";
// Leaves the logs alone, so what each step had written stays readable.
inline constexpr std::string_view finishRunningSteps =
    "UPDATE ci_steps SET status = ?, finished_at = ? WHERE run_id = ? AND status = 'running'";
// Unlike `skipPendingSteps`, leaves `started_at` as it was.
inline constexpr std::string_view skipPendingStepsWithLog =
    "UPDATE ci_steps SET status = 'skipped', finished_at = ?1, log = ?2, "
    "log_size = length(CAST(?2 AS BLOB)) WHERE run_id = ?3 AND status = 'pending'";
// A running step keeps the log it had written so far, the message after it.
inline constexpr std::string_view cancelStaleSteps =
    "UPDATE ci_steps SET status = 'cancelled', finished_at = ?, log = CASE "
    "WHEN status = 'running' AND COALESCE(log, '') != '' THEN log || "
    "CASE WHEN substr(log, -1) = char(10) THEN '' ELSE char(10) END || "
    "'Skipped: run was cancelled' "
    "ELSE 'Skipped: run was cancelled' END, log_size = CASE "
    "WHEN status = 'running' AND COALESCE(log, '') != '' THEN log_size + "
    "CASE WHEN substr(log, -1) = char(10) THEN 0 ELSE 1 END + "
    "length(CAST('Skipped: run was cancelled' AS BLOB)) "
    "ELSE length(CAST('Skipped: run was cancelled' AS BLOB)) END "
    "WHERE status IN ('pending', 'running')";
// For a run whose row stays; deleting the run itself takes its steps along.
inline constexpr std::string_view deleteRunSteps = "DELETE FROM ci_steps WHERE run_id = ?";

// ci_artifacts
inline constexpr std::string_view insertArtifact =
    "INSERT INTO ci_artifacts (run_id, filename, size) VALUES (?, ?, ?)";
inline constexpr std::string_view deleteRunArtifacts = "DELETE FROM ci_artifacts WHERE run_id = ?";
// Has to be read before `deleteRunArtifacts`, which removes the names with the rows.
inline constexpr std::string_view runArtifactNames =
    "SELECT filename FROM ci_artifacts WHERE run_id = ?";
inline constexpr std::string_view deleteRunArtifact =
    "DELETE FROM ci_artifacts WHERE run_id = ? AND filename = ?";

// Other tables
inline constexpr std::string_view repoSecrets =
    "SELECT name, value FROM ci_secrets WHERE repo_id = ?";
// Gives a repository's first run 1, the next 2 and so on. Counting and reading are one statement,
// so two simultaneous triggers can't get the same number, and as the counter is kept apart from
// `ci_runs`, deleting old runs frees no number.
inline constexpr std::string_view nextRunNumber =
    "INSERT INTO ci_run_counters (repo_id, last_run_id) VALUES (?, 1) "
    "ON CONFLICT(repo_id) DO UPDATE SET last_run_id = last_run_id + 1 RETURNING last_run_id";
inline constexpr std::string_view repoIDByName = "SELECT id FROM repositories WHERE name = ?";
inline constexpr std::string_view repoNameByID = "SELECT name FROM repositories WHERE id = ?";
inline constexpr std::string_view allRepoIDs = "SELECT id FROM repositories";
inline constexpr std::string_view repoByID =
    "SELECT id, name, default_branch FROM repositories WHERE id = ?";

}  // namespace vq::ci::sql
