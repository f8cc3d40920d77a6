// What the CI pages and the repository settings read of runs, steps and artifacts, and the
// management of CI secrets. The CI engine writes runs with statements of its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/sqlite.hpp"

namespace vq::db {

struct CiRun {
    int64_t ID = 0;
    int64_t RepoID = 0;
    std::optional<int64_t>
        TriggeredBy;  // absent for push and tag runs, or once the account is gone
    std::string TriggerSource;
    std::optional<std::string> CommitSHA;
    std::optional<std::string> CommitBranch;
    std::optional<std::string> CommitTag;
    std::string Status;
    std::optional<std::string> VariableOverrides;
    std::optional<std::string> StartedAt;
    std::optional<std::string> FinishedAt;
    std::string CreatedAt;  // the column default's form: YYYY-MM-DD HH:MM:SS
    std::optional<int64_t> RepoRunID;
    std::optional<std::string> TriggeredByUsername;
};

struct CiStep {
    int64_t ID = 0;
    int64_t RunID = 0;
    std::string Name;
    std::string Status;
    std::optional<int64_t> ExitCode;
    std::optional<std::string> StartedAt;
    std::optional<std::string> FinishedAt;
    std::string Log;
    // How many bytes of the stored log's start `Log` leaves out.
    int64_t LogOmitted = 0;
    // The stored log's length in bytes (ListCiStepHeads, which leaves `Log` empty).
    int64_t LogSize = 0;
};

// The end of a step's log as a page shows it, and how many bytes of its start it leaves out.
struct CiLogTail {
    std::string Log;
    int64_t Omitted = 0;
};

struct CiArtifact {
    int64_t ID = 0;
    int64_t RunID = 0;
    std::string Filename;
    int64_t Size = 0;
    std::string CreatedAt;
};

// A secret without its value, which no read of the pages ever carries.
struct CiSecret {
    int64_t ID = 0;
    std::string Name;
    std::optional<std::string> Description;
    std::string CreatedAt;
};

class CIQueries {
public:
    // The status of the repository's newest run; empty when it has none.
    Result<std::string> LatestCiRunStatus(const Context& ctx, int64_t repoID);
    Result<int64_t> CountCiRuns(const Context& ctx, int64_t repoID);
    Result<std::vector<CiRun>> ListCiRuns(const Context& ctx, int64_t repoID, int limit,
                                          int offset);
    Result<std::optional<CiRun>> CiRunInRepo(const Context& ctx, int64_t runID, int64_t repoID);
    Result<std::vector<CiStep>> ListCiSteps(const Context& ctx, int64_t runID);
    // The run's steps in id order with their logs' sizes but no log: reading them reads none.
    Result<std::vector<CiStep>> ListCiStepHeads(const Context& ctx, int64_t runID);
    // The logs of the steps `ids`, each cut to its last `share` bytes when it is longer, by
    // step id: only these logs are read.
    Result<std::map<int64_t, CiLogTail>> CiStepLogTails(const Context& ctx,
                                                        const std::vector<int64_t>& ids,
                                                        int64_t share);
    Result<std::vector<CiArtifact>> ListCiArtifacts(const Context& ctx, int64_t runID);
    Result<std::map<int64_t, int64_t>> CiArtifactCounts(const Context& ctx,
                                                        const std::vector<int64_t>& runIDs);
    // The start (at most 512 characters) of the log of each listed run's step named `step`
    // that was skipped or failed, by run id.
    Result<std::map<int64_t, std::string>> CiStepFaults(const Context& ctx,
                                                        const std::vector<int64_t>& runIDs,
                                                        std::string_view step);
    Result<std::optional<CiArtifact>> CiArtifactInRun(const Context& ctx, int64_t artifactID,
                                                      int64_t runID, int64_t repoID);
    Result<std::vector<CiSecret>> ListCiSecrets(const Context& ctx, int64_t repoID);
    // Saves a secret by name: an existing one keeps its id and creation time.
    Result<void> UpsertCiSecret(const Context& ctx, int64_t repoID, std::string_view name,
                                std::string_view value,
                                std::optional<std::string_view> description);
    Result<void> DeleteCiSecret(const Context& ctx, int64_t secretID, int64_t repoID);
};

Result<CiRun> scanCiRun(const RowScanner& row);

// The most bytes each of logs of these sizes may show so that they take about `budget`
// together: no bound when all fit, else an even share of what the shorter logs shown whole
// leave, each log longer than it cut to its last share bytes. Neither the server nor a page
// ever holds every log of a large run at once.
int64_t LogShare(std::vector<int64_t> sizes, int64_t budget);

}  // namespace vq::db
