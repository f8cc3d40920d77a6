/*
 * Writes pipeline runs as HTML into an html::Builder that the caller passes in. CiHistory and
 * CiRunDetail lay out whole pages and hand the repeated parts to smaller functions, so status
 * pills, durations and run numbers look the same on both. Elements opened with Scoped follow the
 * C++ blocks, so the place where a brace closes decides where the HTML element ends. CiStepLog
 * turns raw log text into HTML beforehand, and CiRunDetail passes that result on to ciStepNode.
 * ciIsActive steers both pages: it decides on reloading and, for a single run, between the cancel
 * and the retry control.
 */
#include "web/views/ci.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "ci/runner.hpp"
#include "config/config.hpp"
#include "util/format.hpp"
#include "web/views/ci_help.hpp"
#include "web/views/layout.hpp"
#include "web/views/pagination.hpp"
#include "web/views/repos_shell.hpp"

namespace vq::web::views {

namespace {

// Links are built from the run's ID, not from the number ciRunNumber shows, so the two can differ
// on the same row. There is no trailing slash; callers append "/cancel", "/retry" or
// "/artifacts/".
std::string runPath(const db::Repo& repo, int64_t runID) {
    return "/" + repo.Name + "/ci/" + std::to_string(runID);
}

// The first eight characters of the commit id, all of it when shorter.
std::string shortCommit(const std::optional<std::string>& commit) {
    return deref(commit).substr(0, 8);
}

// The link carries the full id and only its text is cut to eight characters. Callers check first
// that the commit is not empty, or the link would point at no commit.
void commitLink(html::Builder& b, const db::Repo& repo, const std::string& commit) {
    b.Element("a", {{"href", "/" + repo.Name + "/commit/" + commit}, {"class", "commit-hash mono"}},
              commit.substr(0, 8));
}

// A page that reloads itself while something on it may still change.
void refreshEvery(html::Builder& b, std::string_view seconds) {
    // The content attribute holds only a delay and no address, so the browser loads the current
    // address again, query included.
    b.Open("meta", {{"http-equiv", "refresh"}, {"content", seconds}});
}

// No user and an empty user name both give an empty string, so callers need only one test before
// they add the name to a line.
std::string triggeredBy(const config::Config& cfg, const db::CiRun& run) {
    if (!run.TriggeredByUsername || run.TriggeredByUsername->empty()) return "";
    return util::DisplayName(cfg, *run.TriggeredByUsername);
}

}  // namespace

// The transparent comparator std::less<> lets find take a string_view without building a string.
// The "pending" entry must stay: ciStatusPill falls back on it with at(), which throws when the
// key is missing.
const std::map<std::string, std::string, std::less<>> ciStatusClasses = {
    {"pending", "ci-status-pending"},     {"queued", "ci-status-queued"},
    {"running", "ci-status-running"},     {"success", "ci-status-success"},
    {"failure", "ci-status-failure"},     {"warning", "ci-status-warning"},
    {"cancelled", "ci-status-cancelled"}, {"skipped", "ci-status-skipped"},
};

// A status that is not in the map gets the pending colour but still shows its own word, so a new
// status appears on the page before it has a class here.
void ciStatusPill(html::Builder& b, std::string_view status, std::string_view title) {
    auto found = ciStatusClasses.find(status);
    const std::string& statusClass =
        found != ciStatusClasses.end() ? found->second : ciStatusClasses.at("pending");
    const std::string classes = "ci-status-pill " + statusClass;
    if (title.empty()) {
        b.Element("span", {{"class", classes}}, status);
    } else {
        b.Element("span", {{"class", classes}, {"title", title}}, status);
    }
}

// The position counts the run itself, so the runs ahead are one fewer: position 3 gives "2 runs
// ahead". Zero or less means no known place, and the sentence then stands without a count.
std::string ciQueueTitle(int position) {
    const std::string base = "Waiting in the build queue";
    if (position <= 0) return base;
    if (position == 1) return base + " — next up";
    if (position == 2) return base + " — 1 run ahead";
    return base + " — " + std::to_string(position - 1) + " runs ahead";
}

// A run or step that has not finished has no end time and so gets an empty string, which callers
// take as a sign to write no element at all.
std::string ciDuration(const std::optional<std::string>& start,
                       const std::optional<std::string>& end) {
    if (!start || !end) return "";
    auto from = util::parseRFC3339(*start);
    auto to = util::parseRFC3339(*end);
    if (!from || !to) return "";
    // Whole seconds, the fraction cut off toward zero.
    int64_t seconds = to->Unix - from->Unix;
    // The difference of the fractions can have the opposite sign to the whole seconds, and then
    // one second too many was counted. From 10.9 to 12.1 the seconds give 2 and the fractions
    // -0.8, so the result is 1, for a real 1.2.
    const int64_t nanos = int64_t{to->Nanos} - from->Nanos;
    if (seconds > 0 && nanos < 0) --seconds;
    // The same for a negative span: from 12.1 to 10.9 gives -2 and +0.8, so -1. An end less than a
    // second before the start, as from 11.2 to 10.9, comes to 0 and shows as "0s".
    if (seconds < 0 && nanos > 0) ++seconds;
    if (seconds < 0) return "";
    if (seconds < 60) return std::to_string(seconds) + "s";
    // Minutes are the largest unit and are not split into hours: 125 seconds give "2m 5s" and 3600
    // give "60m".
    const int64_t minutes = seconds / 60;
    const int64_t rest = seconds % 60;
    if (rest == 0) return std::to_string(minutes) + "m";
    return std::to_string(minutes) + "m " + std::to_string(rest) + "s";
}

std::string ciRunNumber(const db::CiRun& run) {
    return std::to_string(run.RepoRunID ? *run.RepoRunID : run.ID);
}

// A status not named here counts as final, so its page does not reload and offers a retry instead
// of a cancel. A new status for unfinished runs must be added here.
bool ciIsActive(std::string_view status) {
    return status == "pending" || status == "running" || status == "queued";
}

std::string ciSetupMessage(std::string_view log) {
    // Without a newline find returns npos, and substr then takes the whole log. An empty log gives
    // an empty message, which callers treat as nothing to show.
    return std::string(TrimSpace(log.substr(0, log.find('\n'))));
}

// The item and its header stay open to the end of the function, while the main block closes before
// the date is written, which makes the two siblings inside the header.
void ciRunItem(html::Builder& b, const config::Config& cfg, const db::Repo& repo,
               const CiRunSummary& summary) {
    const db::CiRun& run = summary.Run;
    auto item = b.Scoped("li", {{"class", "issue-item"}});
    auto header = b.Scoped("div", {{"class", "release-item-header"}});
    {
        auto main = b.Scoped("div", {{"class", "release-item-main"}});
        {
            auto title =
                b.Scoped("a", {{"href", runPath(repo, run.ID)}, {"class", "release-item-title"}});
            // The pill's title explains the status: the place in the queue for a queued run, else
            // what the setup step reported, which is empty for a run without such a fault. Either
            // string is a temporary that lives until the call returns, long enough for the
            // string_view parameter.
            ciStatusPill(b, run.Status,
                         run.Status == "queued" ? ciQueueTitle(summary.QueuePosition)
                                                : ciSetupMessage(summary.SetupFault));
            b.Element("span", {{"class", "ci-run-id"}}, "#" + ciRunNumber(run));
        }
        auto meta = b.Scoped("div", {{"class", "release-item-meta"}});
        if (run.CommitSHA && !run.CommitSHA->empty()) commitLink(b, repo, *run.CommitSHA);
        if (run.CommitBranch && !run.CommitBranch->empty()) {
            b.Element("span", {{"class", "badge"}}, *run.CommitBranch);
        }
        if (run.CommitTag && !run.CommitTag->empty()) {
            b.Element("span", {{"class", "badge"}}, *run.CommitTag);
        }
        b.Element("span", {{"class", "text-muted"}}, run.TriggerSource);
        if (auto name = triggeredBy(cfg, run); !name.empty()) {
            b.Element("span", {{"class", "text-muted"}}, html::Name{"by " + name});
        }
        // A count of zero writes nothing; one is kept apart for the singular.
        if (summary.ArtifactCount >= 1) {
            b.Element("span", std::to_string(summary.ArtifactCount) +
                                  (summary.ArtifactCount == 1 ? " artifact" : " artifacts"));
        }
        if (auto duration = ciDuration(run.StartedAt, run.FinishedAt); !duration.empty()) {
            b.Element("span", {{"class", "text-muted"}}, duration);
        }
    }
    auto date = b.Scoped("div", {{"class", "release-item-date"}});
    b.Element("time", {{"datetime", run.CreatedAt}}, util::FormatDateTime(run.CreatedAt));
}

void ciBranchPicker(html::Builder& b, const db::Repo& repo,
                    const std::vector<std::string>& branches, std::string_view selected) {
    if (branches.empty()) return;
    // Choosing a branch starts no run. The form loads the history page again with the branch in
    // the query, and the choice reaches a run only through the selectedBranch that ciRunPipeline
    // is then given.
    auto form = b.Scoped(
        "form",
        {{"method", "GET"}, {"action", "/" + repo.Name + "/ci"}, {"class", "branch-selector"}});
    b.Element("span", {{"class", "branch-selector-icon"}}, "⎇");
    {
        auto select = b.Scoped("select", {{"name", "branch"},
                                          {"class", "branch-select"},
                                          {"data-autosubmit", true},
                                          {"title", "Branch for the manual run"}});
        for (const auto& branch : branches) {
            // The selected value should be one of the branches. If none matches, the browser shows
            // the first option, while the run form's hidden field still sends the other value.
            b.Element("option", {{"value", branch}, {"selected", branch == selected}}, branch);
        }
    }
    // The submit button shows only where scripts are off, since the data-autosubmit mark on the
    // list needs a script to act on it.
    auto noscript = b.Scoped("noscript");
    b.Element("button", {{"type", "submit"}, {"class", "btn btn-sm"}}, "Go");
}

void ciRunPipeline(html::Builder& b, const db::Repo& repo, std::string_view notice,
                   const std::vector<CiVariable>& variables, std::string_view selectedBranch) {
    // The form is the same with and without a popup, so it is written once here and called inside
    // whichever wrapper is chosen below.
    auto form = [&](html::Builder& out) {
        auto element =
            out.Scoped("form", {{"method", "POST"}, {"action", "/" + repo.Name + "/ci/run"}});
        // The branch list is in a form of its own, so its value would not be sent with this one;
        // the hidden field carries the branch over.
        out.Open("input", {{"type", "hidden"}, {"name", "branch"}, {"value", selectedBranch}});
        if (!variables.empty()) {
            auto list = out.Scoped("div", {{"class", "ci-run-vars"}});
            for (const auto& variable : variables) {
                auto label = out.Scoped("label", {{"class", "form-group ci-run-var"}});
                out.Element("code", variable.Name);
                if (!variable.Description.empty()) {
                    out.Element("span", {{"class", "ci-run-var-desc"}}, variable.Description);
                }
                // The "var_" prefix keeps variables apart from the form's own fields: a variable
                // called branch is sent as var_branch and cannot clash with the hidden field. The
                // input starts with the declared default, so an untouched field sends that
                // default.
                out.Open("input", {{"type", "text"},
                                   {"name", "var_" + variable.Name},
                                   {"value", variable.Default},
                                   {"autocomplete", "off"}});
            }
        }
        if (notice.empty()) {
            out.Element("button", {{"type", "submit"}, {"class", "btn btn-primary btn-sm"}},
                        "Run pipeline");
        } else {
            out.Element("button",
                        {{"type", "submit"},
                         {"class", "btn btn-primary btn-sm"},
                         {"disabled", true},
                         {"title", notice}},
                        "Run pipeline");
        }
    };
    // With nothing to fill in, the button stands directly on the page and one click submits it.
    if (variables.empty()) {
        auto wrapper = b.Scoped("div", {{"class", "inline-form"}});
        form(b);
        return;
    }
    // The summary looks like the run button but only opens the popup. It cannot be disabled as a
    // button can, so with a notice it still opens and merely carries the notice as its title; the
    // submit button inside is the disabled one.
    auto details = b.Scoped("details", {{"class", "confirm-details ci-run-details"}});
    if (notice.empty()) {
        b.Element("summary", {{"class", "btn btn-primary btn-sm"}}, "Run pipeline");
    } else {
        b.Element("summary", {{"class", "btn btn-primary btn-sm"}, {"title", notice}},
                  "Run pipeline");
    }
    auto popup = b.Scoped("div", {{"class", "confirm-popup ci-run-popup"}});
    form(b);
}

// Success and error lines come before the list header, and the cache, branch and run controls are
// written only for an administrator. The page lambda captures the parameters by reference, so it
// is valid only during this call.
void CiHistory(html::Builder& b, const config::Config& cfg, const db::SessionUser* viewer,
               const db::Repo& repo, const std::vector<CiRunSummary>& runs,
               std::string_view success, int64_t page, int64_t pages, std::string_view pattern,
               std::string_view notice, const std::vector<CiVariable>& variables,
               const std::vector<std::string>& branches, std::string_view selectedBranch,
               std::string_view error, std::string_view engineNotice) {
    // Only the runs shown here count: an active run on another page is not on view.
    const bool active = std::any_of(runs.begin(), runs.end(), [](const CiRunSummary& summary) {
        return ciIsActive(summary.Run.Status);
    });
    Layout(b, "Pipelines — " + repo.Name, viewer, &cfg, [&](html::Builder& body) {
        // With only finished runs on view the page does not reload, so a run started elsewhere
        // appears only when the viewer loads the page again.
        if (active) refreshEvery(body, "4");
        auto container = body.Scoped("div", {{"class", "container"}});
        RepoHeader(body, repo);
        RepoNav(body, cfg, repo, "ci", viewer);
        if (!success.empty()) body.Element("p", {{"class", "form-success"}}, success);
        if (!error.empty()) body.Element("p", {{"class", "form-error"}}, error);
        {
            auto header = body.Scoped("div", {{"class", "list-header"}});
            body.Element("h2", {{"class", "list-heading"}}, "Pipelines");
            // The viewer may be null, so the pointer is tested before IsAdmin is read; the same
            // order is kept for the notices below.
            if (viewer && viewer->IsAdmin) {
                auto actions = body.Scoped("div", {{"class", "list-header-actions"}});
                {
                    auto purge =
                        body.Scoped("form", {{"method", "POST"},
                                             {"action", "/" + repo.Name + "/ci/purge-cache"},
                                             {"class", "inline-form"}});
                    body.Element("button",
                                 {{"type", "submit"},
                                  {"class", "btn btn-secondary btn-sm"},
                                  {"title", "Delete all Docker cache volumes for this repository"}},
                                 "Purge caches");
                }
                ciBranchPicker(body, repo, branches, selectedBranch);
                ciRunPipeline(body, repo, notice, variables, selectedBranch);
            }
            // In words, not only as the title of a disabled button, which shows on no touch
            // screen and takes no focus.
            for (std::string_view line : {notice, engineNotice}) {
                // Both notices are for administrators only. They differ in effect: notice also
                // disables the run button through ciRunPipeline, while engineNotice is shown here
                // and leaves the button usable.
                if (viewer && viewer->IsAdmin && !line.empty()) {
                    body.Element("p", {{"class", "ci-notice"}}, line);
                }
            }
        }
        if (runs.empty()) {
            auto empty = body.Scoped("div", {{"class", "empty-state"}});
            body.Element("p", "No pipeline runs yet.");
            auto hint = body.Scoped("p", {{"class", "text-muted"}});
            body.Text("Push a ")
                .Element("code", ".vellumquire-ci.toml")
                .Text(" to your repository to get started.");
        } else {
            auto list = body.Scoped("ul", {{"class", "issue-list"}});
            for (const auto& summary : runs) ciRunItem(body, cfg, repo, summary);
        }
        Pagination(body, page, pages, pattern);
        ciHelp(body, repo);
    });
}

// An empty log gives empty HTML without even a pre element, and ciStepNode relies on this to tell
// that there is no log. When nothing was omitted, the log is written whole and without the note.
html::TrustedHTML CiStepLog(std::string_view log, int64_t omitted) {
    html::Builder b;
    if (log.empty()) return html::TrustedHTML(b.Take());
    if (omitted > 0) {
        // A cut log starts at its next whole line when one begins near the cut, or else at
        // its next whole character: a tail of one long line (progress drawn with \r,
        // minified output) is shown, not dropped.
        constexpr size_t nearCut = 4096;
        const size_t line = log.find('\n');
        // A missing newline is npos, which is not below nearCut, so start stays 0. It also stays 0
        // when the newline is the last byte, since skipping past it would leave nothing to show.
        // For "lo\nnext" the newline is at 2 and start becomes 3, so the log begins with "next".
        size_t start = line < nearCut && line + 1 < log.size() ? line + 1 : 0;
        // In UTF-8 the bytes after a character's first have the form 10xxxxxx. If the cut fell
        // inside the two bytes C3 A9, the log begins with A9, which is skipped so that no broken
        // character is written. After a newline in valid text the loop ends at once.
        while (start < log.size() && (static_cast<unsigned char>(log[start]) & 0xC0) == 0x80) {
            ++start;
        }
        log.remove_prefix(start);
        // The bytes dropped here join those left out before, so that the two sizes in the note add
        // up to the whole log: 1000 omitted and 3 skipped are given as 1003. The size of the rest
        // is right only because remove_prefix has already run.
        omitted += static_cast<int64_t>(start);
        b.Element("p", {{"class", "ci-step-log-omitted text-muted"}},
                  "The first " + util::FormatBytes(omitted) + " of this log are not shown; " +
                      "its last " + util::FormatBytes(static_cast<int64_t>(log.size())) +
                      " follow.");
    }
    b.Element("pre", {{"class", "ci-step-log"}}, log);
    return html::TrustedHTML(b.Take());
}

// A running step is written open and the others closed, so the viewer sees current output without
// a click. Each reload of the page sets this state afresh.
void ciStepNode(html::Builder& b, const db::CiStep& step, const html::TrustedHTML& log) {
    const bool running = step.Status == "running";
    auto details =
        b.Scoped("details", {{"class", "ci-step ci-step-" + step.Status}, {"open", running}});
    {
        auto summary = b.Scoped("summary", {{"class", "ci-step-summary"}});
        ciStatusPill(b, step.Status, "");
        b.Element("span", {{"class", "ci-step-name"}}, html::Name{step.Name});
        if (auto duration = ciDuration(step.StartedAt, step.FinishedAt); !duration.empty()) {
            b.Element("span", {{"class", "ci-step-duration text-muted"}}, duration);
        }
    }
    // The log arrives as finished HTML and is inserted as it is, so it must come from CiStepLog
    // and not from raw step output. Without a log, a running step gets a placeholder and any other
    // step only its summary line.
    if (!log.Str().empty()) {
        b.Trusted(log);
    } else if (running) {
        b.Element("div", {{"class", "ci-step-running-indicator text-muted"}}, "Running…");
    }
}

std::vector<CiVariable> ciOverrides(const std::optional<std::string>& stored) {
    std::vector<CiVariable> rows;
    if (!stored || stored->empty()) return rows;
    // The false argument turns exceptions off: unreadable JSON gives a discarded value, which is
    // not an object and so ends in the empty list below.
    auto doc = nlohmann::json::parse(*stored, nullptr, false);
    if (!doc.is_object()) return rows;
    for (const auto& [name, value] : doc.items()) {
        // One value that is not a string voids the whole set, including the rows already gathered:
        // {"A":"1","B":2} gives no rows, not just A.
        if (!value.is_string()) return {};
        // The overriding value goes into the Default field, which is where CiRunDetail reads it
        // from.
        rows.push_back({name, value.get<std::string>(), ""});
    }
    std::sort(rows.begin(), rows.end(),
              [](const CiVariable& a, const CiVariable& b) { return a.Name < b.Name; });
    return rows;
}

// Values used in several places are worked out before the layout starts, and the page lambda reads
// them by reference. Steps and logs are matched by index, so both vectors must be in the same
// order.
void CiRunDetail(html::Builder& b, const config::Config& cfg, const db::SessionUser* viewer,
                 const db::Repo& repo, const db::CiRun& run, const std::vector<db::CiStep>& steps,
                 const CiStepLogs& logs, bool refresh, int queuePosition,
                 const std::vector<db::CiArtifact>& artifacts) {
    const bool active = ciIsActive(run.Status);
    const bool queued = run.Status == "queued";
    // Empty unless the run is queued, which leaves the status pill without a title. The same
    // sentence serves again as the placeholder when there are no steps yet.
    const std::string queueTitle = queued ? ciQueueTitle(queuePosition) : "";
    const std::string number = ciRunNumber(run);
    const auto overrides = ciOverrides(run.VariableOverrides);
    const std::string path = runPath(repo, run.ID);
    const std::string commit = shortCommit(run.CommitSHA);
    std::string trigger = "triggered by " + run.TriggerSource;
    if (auto name = triggeredBy(cfg, run); !name.empty()) trigger += " (" + name + ")";
    const bool admin = viewer && viewer->IsAdmin;

    Layout(b, "Pipeline #" + number + " — " + repo.Name, viewer, &cfg, [&](html::Builder& body) {
        // Both conditions are needed: a finished run has nothing left to change, and a viewer who
        // paused reloading can read a log without the page being replaced.
        if (active && refresh) refreshEvery(body, "3");
        auto container = body.Scoped("div", {{"class", "container"}});
        RepoHeader(body, repo);
        RepoNav(body, cfg, repo, "ci", viewer);
        {
            auto header = body.Scoped("div", {{"class", "ci-run-header"}});
            {
                auto left = body.Scoped("div");
                {
                    auto title = body.Scoped("h2", {{"class", "release-detail-title"}});
                    ciStatusPill(body, run.Status, queueTitle);
                    body.Text(" Pipeline #" + number);
                }
                auto meta = body.Scoped("div", {{"class", "release-item-meta"}});
                // The short id is tested, but the full one is what gets dereferenced, so this
                // relies on shortCommit giving an empty string when the run has no commit.
                if (!commit.empty()) commitLink(body, repo, *run.CommitSHA);
                // Branch and tag are treated alike: each one that is set becomes a badge linking
                // to the tree at that ref. The name is escaped for the path but shown unescaped as
                // the text.
                for (const auto& ref : {run.CommitBranch, run.CommitTag}) {
                    if (!ref || ref->empty()) continue;
                    body.Element("a",
                                 {{"href", "/" + repo.Name + "/tree/" + EscapePath(*ref)},
                                  {"class", "badge"}},
                                 *ref);
                }
                body.Element("span", {{"class", "text-muted"}}, html::Name{trigger});
                if (auto duration = ciDuration(run.StartedAt, run.FinishedAt); !duration.empty()) {
                    body.Element("span", {{"class", "text-muted"}}, duration);
                }
                body.Element("time", {{"datetime", run.CreatedAt}, {"class", "text-muted"}},
                             util::FormatDateTime(run.CreatedAt));
            }
            auto actions = body.Scoped("div", {{"class", "ci-run-actions"}});
            if (active) {
                // Both links consist of a query only, so the browser stays on this run's path. The
                // bare "?" drops refresh=off again.
                body.Element(
                    "a", {{"class", "btn btn-secondary"}, {"href", refresh ? "?refresh=off" : "?"}},
                    refresh ? "Pause refresh" : "Resume refresh");
            }
            // Cancel and retry exclude each other through the active flag, so an administrator
            // sees exactly one of them.
            if (admin && active) {
                auto form = body.Scoped(
                    "form",
                    {{"method", "POST"}, {"action", path + "/cancel"}, {"class", "inline-form"}});
                body.Element("button", {{"type", "submit"}, {"class", "btn btn-danger"}}, "Cancel");
            }
            if (admin && !active) {
                auto form = body.Scoped(
                    "form",
                    {{"method", "POST"}, {"action", path + "/retry"}, {"class", "inline-form"}});
                body.Element(
                    "button",
                    {{"type", "submit"},
                     {"class", "btn btn-secondary"},
                     {"title",
                      "Re-run with the same commit, trigger source, and variable overrides"}},
                    "Retry");
            }
        }
        // What kept the run from its steps, said where it is seen, not only in the setup
        // step's log below.
        for (const auto& step : steps) {
            // Only a setup step that was skipped or failed is quoted. The first line of any other
            // setup log is ordinary output and would mislead as a notice.
            if (step.Name != ci::SetupStepName ||
                (step.Status != "skipped" && step.Status != "failure")) {
                continue;
            }
            if (auto message = ciSetupMessage(step.Log); !message.empty()) {
                body.Element("p", {{"class", "ci-notice"}}, message);
            }
        }
        if (!overrides.empty()) {
            auto card = body.Scoped("div", {{"class", "form-card ci-overrides"}});
            body.Element("h3", {{"class", "section-title"}}, "Variable overrides");
            auto list = body.Scoped("dl", {{"class", "ci-vars-list"}});
            for (const auto& variable : overrides) {
                {
                    auto term = body.Scoped("dt");
                    body.Element("code", variable.Name);
                }
                body.Element("dd", variable.Default);
            }
        }
        {
            auto section = body.Scoped("div", {{"class", "ci-steps"}});
            body.Element("h3", {{"class", "section-title"}}, "Steps");
            if (steps.empty()) {
                auto pending = body.Scoped("div", {{"class", "ci-step-pending"}});
                body.Element("span", {{"class", "text-muted"}},
                             queued ? queueTitle : "Waiting to start…");
            }
            for (size_t i = 0; i < steps.size(); ++i) {
                // The logs may be fewer than the steps, and an entry may be null. The size is
                // checked before the index is used and the pointer before it is followed; either
                // gap gives empty HTML, which ciStepNode takes as no log.
                ciStepNode(body, steps[i],
                           logs.size() > i && logs[i] ? *logs[i] : html::TrustedHTML());
            }
        }
        if (!artifacts.empty()) {
            auto card = body.Scoped("div", {{"class", "form-card ci-artifacts"}});
            body.Element("h3", {{"class", "section-title"}}, "Artifacts");
            auto list = body.Scoped("ul", {{"class", "ci-artifact-list"}});
            for (const auto& artifact : artifacts) {
                auto item = body.Scoped("li", {{"class", "ci-artifact-item"}});
                // The link names the artifact by its ID under the run's path, so the file name is
                // only shown and needs no escaping for the address.
                body.Element("a",
                             {{"href", path + "/artifacts/" + std::to_string(artifact.ID)},
                              {"class", "ci-artifact-name"}},
                             html::Name{artifact.Filename});
                body.Element("span", {{"class", "ci-artifact-size text-muted"}},
                             util::FormatBytes(artifact.Size));
            }
        }
    });
}

}  // namespace vq::web::views
