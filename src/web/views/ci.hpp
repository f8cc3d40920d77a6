// The CI pages: a repository's run history with the administrator's manual-run form, and one
// run with its steps, logs and artifacts; plus the small pieces both pages show.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/ci.hpp"
#include "db/repos.hpp"
#include "db/users.hpp"
#include "html/html.hpp"

namespace vq::config {
struct Config;
}

namespace vq::web::views {

// One row of the run list.
struct CiRunSummary {
    db::CiRun Run;
    int64_t ArtifactCount = 0;
    int QueuePosition = 0;  // 1-based while the run is queued, else 0
    // The start of the setup step's log when that step was skipped or failed: why the run
    // did not get to its steps.
    std::string SetupFault;
};

// A pipeline variable as a page shows it: on the run form the declared default and
// description; on the run page the value the run overrode it with (no description).
struct CiVariable {
    std::string Name;
    std::string Default;
    std::string Description;
};

// The CSS class of each run and step status.
extern const std::map<std::string, std::string, std::less<>> ciStatusClasses;

// `notice` says why no run can start (it disables the run button), `engineNotice` why every
// run is skipped; each shows as a line under the run form when not empty.
void CiHistory(html::Builder& b, const config::Config& cfg, const db::SessionUser* viewer,
               const db::Repo& repo, const std::vector<CiRunSummary>& runs,
               std::string_view success, int64_t page, int64_t pages, std::string_view pattern,
               std::string_view notice, const std::vector<CiVariable>& variables,
               const std::vector<std::string>& branches, std::string_view selectedBranch,
               std::string_view error, std::string_view engineNotice = {});

void ciRunItem(html::Builder& b, const config::Config& cfg, const db::Repo& repo,
               const CiRunSummary& summary);
// Writes nothing when there are no branches.
void ciBranchPicker(html::Builder& b, const db::Repo& repo,
                    const std::vector<std::string>& branches, std::string_view selected);
// The manual-run form in its wrapper: a popup when there are variables to set.
void ciRunPipeline(html::Builder& b, const db::Repo& repo, std::string_view notice,
                   const std::vector<CiVariable>& variables, std::string_view selectedBranch);

// The status word in its coloured pill; an empty title gives no title attribute.
void ciStatusPill(html::Builder& b, std::string_view status, std::string_view title);
std::string ciQueueTitle(int position);
// "59s", "1m", "1m 1s", "180m 5s"; empty when either time is missing or unreadable, or the
// end comes before the start.
std::string ciDuration(const std::optional<std::string>& start,
                       const std::optional<std::string>& end);
// The run's number within its repository, or its id when it has none.
std::string ciRunNumber(const db::CiRun& run);
// Pending, queued and running runs are active; every other status is final.
bool ciIsActive(std::string_view status);

// The first line of a setup step's log, as the run list and the run page show it.
std::string ciSetupMessage(std::string_view log);

// The shown part of each step's log, as CiStepLog writes it; none or empty for no log.
using CiStepLogs = std::vector<std::shared_ptr<const html::TrustedHTML>>;

// `refresh` is false when the viewer paused the page's reloading; `logs` go with `steps`.
void CiRunDetail(html::Builder& b, const config::Config& cfg, const db::SessionUser* viewer,
                 const db::Repo& repo, const db::CiRun& run, const std::vector<db::CiStep>& steps,
                 const CiStepLogs& logs, bool refresh, int queuePosition,
                 const std::vector<db::CiArtifact>& artifacts);

// The shown part of a step's log: its end, of which `omitted` bytes of the start are left out,
// and the note that says so; nothing for an empty log.
html::TrustedHTML CiStepLog(std::string_view log, int64_t omitted);
void ciStepNode(html::Builder& b, const db::CiStep& step, const html::TrustedHTML& log);
// The stored overrides (a JSON object of strings) by name in byte order; text that is not
// such an object gives none.
std::vector<CiVariable> ciOverrides(const std::optional<std::string>& stored);

}  // namespace vq::web::views
