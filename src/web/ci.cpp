/*
 * Shows a repository's pipeline runs and lets an administrator start, retry and cancel them, purge
 * caches, keep secrets and download artifacts. The handlers find the repository, then the run
 * within it, and stop when a helper has already answered. Starting a run and offering to start one
 * share ciHeadState, which turns a branch into a commit and its parsed pipeline or into a code
 * that two tables translate. The run page draws its logs through runPageLogs, which keeps finished
 * steps' rendered logs in StepLogs and reads the others from the database.
 */
#include "web/views/ci.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "http/fileserve.hpp"
#include "util/format.hpp"
#include "web/helpers.hpp"
#include "web/server.hpp"
#include "web/session.hpp"
#include "web/views/repos_shell.hpp"

namespace vq::web {

namespace {

// A name a pipeline can use as an environment variable.
const re2::RE2 secretNamePattern("^[A-Za-z_][A-Za-z0-9_]*$");

// Serves both as the page size for Paginate and as the limit of the query, which must agree or
// runs would be skipped or shown twice.
constexpr int64_t kRunsPerPage = 20;

// What the history page's run button says when no run can start, by head-state code.
const std::map<std::string, std::string, std::less<>> ciHeadStateNotices = {
    {"unknown_branch", "Unknown branch"},
    {"no_branches", "No branches — push a commit first"},
    {"no_commits", "No commits yet"},
    {"no_toml", "No .vellumquire-ci.toml found in repository"},
    {"bad_toml", "Failed to parse .vellumquire-ci.toml"},
};

// The body of the 400 a manual run gets instead, by head-state code.
const std::map<std::string, std::string, std::less<>> ciHeadStateErrors = {
    {"unknown_branch", "Unknown branch"},
    {"no_branches", "No branches"},
    {"no_commits", "No commits"},
    {"no_toml",
     "No .vellumquire-ci.toml found at HEAD. Add one to your repository to use CI pipelines."},
    {"bad_toml", "Failed to parse .vellumquire-ci.toml. Check the file for syntax errors."},
};

// An empty or unknown code gives the empty text, which the history page takes as nothing to
// report. The tables' transparent comparison allows the search by string_view without building a
// string.
std::string lookup(const std::map<std::string, std::string, std::less<>>& table,
                   std::string_view code) {
    auto found = table.find(code);
    return found == table.end() ? "" : found->second;
}

// The pipeline's declared variables in the file's order.
std::vector<views::CiVariable> ciVariables(const ci::Config& pipeline) {
    std::vector<views::CiVariable> variables;
    // The names are walked in VariableOrder and looked up one by one; a name without an entry is
    // skipped.
    for (const auto& name : pipeline.VariableOrder) {
        auto found = pipeline.Variables.find(name);
        if (found == pipeline.Variables.end()) continue;
        variables.push_back({name, found->second.Default, found->second.Description});
    }
    return variables;
}

// The log bytes one run page sends: a step's whole log (2 MiB of output at most) fits, and
// the page a run of many long steps reloads every few seconds stays a few MiB.
constexpr int64_t kRunPageLogBytes = 4 << 20;

// The last `share` bytes of a log of which `kept` holds the end; none when `kept` holds less
// of it than that.
std::optional<db::CiLogTail> tailWithin(const db::CiLogTail& kept, int64_t share) {
    // Take 100 kept bytes with 50 omitted before them. A share of 60 drops the first 40 and
    // reports 50 + 40 = 90 omitted. A share of 120 cannot be met from here, because part of what
    // it should show was not kept.
    const auto size = static_cast<int64_t>(kept.Log.size());
    if (size > share)
        return db::CiLogTail{kept.Log.substr(size - share), kept.Omitted + size - share};
    // Either the kept end fits exactly, or nothing was omitted and the whole log is here, however
    // large the share is.
    if (size == share || kept.Omitted == 0) return kept;
    return std::nullopt;
}

std::string purgeMessage(int removed) {
    if (removed == 0) return "No cache volumes to purge.";
    if (removed == 1) return "Purged 1 cache volume.";
    return "Purged " + std::to_string(removed) + " cache volumes.";
}

// Volumes a running step still mounts: the purge could not take them.
std::string keptMessage(const ci::Runner::cachePurge& purge) {
    // With 2 removed and 1 in use this reads "Purged 2 cache volume(s). 1 cache volume(s) in use
    // by a running run were kept." With none removed the first sentence is left out.
    std::string text;
    if (purge.removed > 0) text = fmt::format("Purged {} cache volume(s). ", purge.removed);
    return text + fmt::format("{} cache volume(s) in use by a running run were kept.", purge.inUse);
}

}  // namespace

// Reading needs only a visible repository, while the writes sit in a group behind requireAdmin.
// The write handlers rely on that: they call visibleRepo alone, and ciTrigger and ciRetry
// dereference User(r) without a test. Moving one out of the group would break both.
void Server::ciRoutes(http::Router& group) {
    group.Get("/{repo}/ci/badge.svg", handler(&Server::ciBadge));
    group.Get("/{repo}/ci", handler(&Server::ciHistory));
    group.Get("/{repo}/ci/{runID}", handler(&Server::ciRunDetail));
    group.Get("/{repo}/ci/{runID}/artifacts/{artifactID}", handler(&Server::ciArtifactDownload));
    group.Group([&](http::Router& admin) {
        admin.Use(requireAdmin);
        // A run's variables and a secret's value have no bound of their own but the upload
        // limit.
        auto unbounded = admin.With(bodyBound(Cfg.MaxUploadBytes));
        unbounded.Post("/{repo}/ci/run", handler(&Server::ciTrigger));
        admin.Post("/{repo}/ci/{runID}/retry", handler(&Server::ciRetry));
        admin.Post("/{repo}/ci/{runID}/cancel", handler(&Server::ciCancel));
        admin.Post("/{repo}/ci/purge-cache", handler(&Server::ciPurgeCache));
        unbounded.Post("/{repo}/settings/ci-secrets", handler(&Server::ciSecretCreate));
        admin.Post("/{repo}/settings/ci-secrets/delete", handler(&Server::ciSecretDelete));
    });
}

// Reads the three fields, checks the name and the value, and stores the secret. Whether the caller
// may do so was settled by the route's group.
void Server::ciSecretCreate(http::ResponseWriter& w, http::Request& r) {
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    if (!formOr400(w, r)) return;
    const std::string page = "/" + repo->Name + "/settings";
    const auto name = formText(w, r, "name", TextShape::line, Cfg.MaxTitleBytes);
    if (!name) return;
    // Read without a text shape, unlike its neighbours, so a value may span several lines, as a
    // key file does.
    const std::string value = r.FormValue("value");
    const auto description = formText(w, r, "description", TextShape::line, Cfg.MaxTextBodyBytes);
    if (!description) return;
    // The form comes back with its name and description; the value is never put in a page.
    auto refuse = [&](std::string_view message) {
        renderRepoSettings(w, r, *repo, 200, "", message,
                           {.secretName = *name, .secretDescription = *description});
    };
    if (!re2::RE2::FullMatch(*name, secretNamePattern)) {
        return refuse("Secret name must be a valid identifier.");
    }
    if (value.empty()) return refuse("Secret value cannot be empty.");
    if (!ValidUTF8(value)) return refuse("Secret value must be valid UTF-8.");
    // An empty description is stored as none. The view points into description, which outlives the
    // call.
    std::optional<std::string_view> stored;
    if (!description->empty()) stored = *description;
    if (auto saved = DB.UpsertCiSecret(r.Context(), repo->ID, *name, value, stored); !saved) {
        return serverError(w, "Internal error", saved.error());
    }
    backTo(w, r, page, "success", "Secret saved.");
}

void Server::ciSecretDelete(http::ResponseWriter& w, http::Request& r) {
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    if (!formOr400(w, r)) return;
    // An id that is not a number matches no secret: nothing to delete.
    if (auto id = ParseInt64(r.FormValue("id"))) {
        // The id comes from the client, so the repository's id goes along with it to tie the
        // deletion to this repository.
        if (auto deleted = DB.DeleteCiSecret(r.Context(), *id, repo->ID); !deleted) {
            return serverError(w, "Internal error", deleted.error());
        }
    }
    backTo(w, r, "/" + repo->Name + "/settings", "success", "Secret deleted.");
}

// Finds the run named in the address within the repository. An empty result means the answer has
// been sent, as 404 or as a server error, so callers just return.
std::optional<db::CiRun> Server::ciRunParam(http::ResponseWriter& w, http::Request& r,
                                            int64_t repoID) {
    const auto id = ParseInt64(r.Param("runID"));
    if (!id) {
        http::Error(w, "Not found", 404);
        return std::nullopt;
    }
    auto run = DB.CiRunInRepo(r.Context(), *id, repoID);
    if (!run) {
        serverError(w, "Internal error", run.error());
        return std::nullopt;
    }
    // No separate return is needed: the empty optional below tells the caller that this 404 was
    // written.
    if (!*run) http::Error(w, "Not found", 404);
    return std::move(*run);
}

// Resolves a branch to its commit and pipeline. An empty Code on return means that Branch, Commit
// and Pipeline are all set; otherwise Code names the first step that failed, and what was found
// before it stays filled in.
Server::CiHeadState Server::ciHeadState(const Context& ctx, const db::Repo& repo,
                                        const std::string& branch) {
    CiHeadState state;
    std::string chosen = branch;
    if (!chosen.empty()) {
        // A branch that was asked for must exist; there is no falling back to the default, which
        // would run something other than what was chosen.
        if (!Git.IsBranch(ctx, repo.Name, chosen)) {
            state.Code = "unknown_branch";
            return state;
        }
    } else {
        // Without a request the default branch is taken, then the first one listed. A failure to
        // list the branches counts as having none.
        chosen = repo.DefaultBranch;
        if (chosen.empty()) {
            auto branches = Git.Branches(ctx, repo.Name);
            if (branches && !branches->empty()) chosen = branches->front();
        }
        if (chosen.empty()) {
            state.Code = "no_branches";
            return state;
        }
    }
    // The branch itself, peeled: never a tag of the same name, never a tag object's id.
    auto commit = Git.ResolveCommit(ctx, repo.Name, std::string(gitcmd::BranchPrefix) + chosen);
    // A failed lookup and an empty id are treated alike. A default branch that is named in the row
    // but not yet pushed ends here.
    if (!commit || commit->empty()) {
        state.Code = "no_commits";
        return state;
    }
    // Filled in before the pipeline is read, so that the history page still selects this branch
    // when its file is missing or broken.
    state.Branch = chosen;
    state.Commit = *commit;
    auto pipeline = CI.ConfigAt(ctx, repo.Name, state.Commit);
    if (!pipeline) {
        // Errors other than a missing file, including a failure to read it, are reported as
        // "bad_toml".
        state.Code = Is(pipeline.error(), ci::ErrConfigNotFound) ? "no_toml" : "bad_toml";
        return state;
    }
    state.Pipeline = std::move(*pipeline);
    return state;
}

// Builds the list of runs for every visitor, and for an administrator also what the run button
// needs. The counts and faults are fetched for the whole page of runs at once, so the number of
// queries does not grow with the runs.
void Server::ciHistory(http::ResponseWriter& w, http::Request& r) {
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    const auto ctx = r.Context();
    auto count = DB.CountCiRuns(ctx, repo->ID);
    if (!count) return serverError(w, "Internal error", count.error());
    const auto page = util::Paginate(*count, util::ParsePage(queryValue(r, "page")), kRunsPerPage);
    auto runs =
        DB.ListCiRuns(ctx, repo->ID, static_cast<int>(kRunsPerPage), static_cast<int>(page.Offset));
    if (!runs) return serverError(w, "Internal error", runs.error());
    std::vector<int64_t> ids;
    for (const auto& run : *runs) ids.push_back(run.ID);
    auto counts = DB.CiArtifactCounts(ctx, ids);
    if (!counts) return serverError(w, "Internal error", counts.error());
    auto faults = DB.CiStepFaults(ctx, ids, ci::SetupStepName);
    if (!faults) return serverError(w, "Internal error", faults.error());
    std::vector<views::CiRunSummary> summaries;
    summaries.reserve(runs->size());
    for (auto& run : *runs) {
        views::CiRunSummary summary;
        // A run without artifacts may be absent from the map, and the summary then keeps its
        // default.
        if (auto found = counts->find(run.ID); found != counts->end()) {
            summary.ArtifactCount = found->second;
        }
        if (auto found = faults->find(run.ID); found != faults->end()) {
            summary.SetupFault = std::move(found->second);
        }
        if (run.Status == ci::StatusQueued) summary.QueuePosition = CI.QueuePosition(run.ID);
        // Moved last, because the lines above still read the run's ID and Status.
        summary.Run = std::move(run);
        summaries.push_back(std::move(summary));
    }

    const std::string branch = queryValue(r, "branch");
    const auto* viewer = User(r);
    std::string notice;
    std::string engineNotice;
    std::vector<views::CiVariable> variables;
    std::vector<std::string> branches;
    std::string selected;
    // The head state costs several git lookups and a parse, which are spared for visitors who get
    // no run button.
    if (viewer && viewer->IsAdmin) {
        auto head = ciHeadState(ctx, *repo, branch);
        notice = lookup(ciHeadStateNotices, head.Code);
        if (head.Pipeline) variables = ciVariables(*head.Pipeline);
        branches = selectableBranches(ctx, *repo, repo->DefaultBranch);
        // When the branch was not resolved, the name from the address stays selected, so the
        // notice "Unknown branch" stands beside the name it is about.
        selected = head.Branch.empty() ? branch : head.Branch;
        if (!CI.EngineFound()) {
            engineNotice =
                "No container engine found: runs are skipped until CI_DOCKER_SOCKET names one";
        }
    }
    const std::string success = readNotice(r, "success");
    const std::string error = readNotice(r, "error");
    const std::string pattern = "/" + repo->Name + "/ci?page={page}";
    Render(w, 200, [&](html::Builder& b) {
        views::CiHistory(b, Cfg, viewer, *repo, summaries, success, page.Page, page.Pages, pattern,
                         notice, variables, branches, selected, error, engineNotice);
    });
}

// Gathers the steps, their logs, the setup fault and the artifacts, and draws the page after the
// last of them was read, so a failure can still be answered with an error status.
void Server::ciRunDetail(http::ResponseWriter& w, http::Request& r) {
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    auto run = ciRunParam(w, r, repo->ID);
    if (!run) return;
    auto steps = DB.ListCiStepHeads(r.Context(), run->ID);
    if (!steps) return serverError(w, "Internal error", steps.error());
    auto logs = runPageLogs(r.Context(), *steps);
    if (!logs) return serverError(w, "Internal error", logs.error());
    // What kept the run from its steps opens its setup step's log, which the page says apart.
    auto faults = DB.CiStepFaults(r.Context(), {run->ID}, ci::SetupStepName);
    if (!faults) return serverError(w, "Internal error", faults.error());
    for (auto& step : *steps) {
        // The fault is put in the step's Log field, apart from the rendered logs, which travel in
        // their own list.
        auto fault = faults->find(step.RunID);
        if (step.Name == ci::SetupStepName && fault != faults->end()) step.Log = fault->second;
    }
    auto artifacts = DB.ListCiArtifacts(r.Context(), run->ID);
    if (!artifacts) return serverError(w, "Internal error", artifacts.error());
    // Only a queued run has a place in the queue; 0 is passed for the rest.
    const int position = run->Status == ci::StatusQueued ? CI.QueuePosition(run->ID) : 0;
    // Reloading is on unless the address says exactly "off".
    const bool refresh = queryValue(r, "refresh") != "off";
    size_t logBytes = 0;
    // A step without a log has a null entry and adds nothing. The sum of the rendered sizes goes
    // to Render with the page.
    for (const auto& log : *logs) logBytes += log ? log->Str().size() : 0;
    Render(
        w, 200,
        [&](html::Builder& b) {
            views::CiRunDetail(b, Cfg, User(r), *repo, *run, *steps, *logs, refresh, position,
                               *artifacts);
        },
        logBytes);
}

// Returns one entry per step, in the same order, null where there is no log to show. An entry
// comes from the kept HTML, from a kept tail cut shorter, or from the database, tried in that
// order so that a reloading page does little repeated work.
Result<views::CiStepLogs> Server::runPageLogs(const Context& ctx,
                                              const std::vector<db::CiStep>& steps) {
    std::vector<int64_t> sizes;
    for (const auto& step : steps) sizes.push_back(step.LogSize);
    // One share holds for all steps of the page. It depends on every log's size, so a growing step
    // can shrink the share of finished ones, which is why StepLogs entries record the share they
    // were made with.
    const int64_t share = db::LogShare(std::move(sizes), kRunPageLogBytes);
    views::CiStepLogs logs(steps.size());
    auto show = [&](size_t i, const db::CiLogTail& tail) {
        // Rendering happens here for both sources, a cut tail and a fresh read, so the two cannot
        // come out differently.
        auto html = views::CiStepLog(tail.Log, tail.Omitted);
        // Kept by the status it was listed with: the log of a step listed as finished was final.
        if (!views::ciIsActive(steps[i].Status)) StepLogs.Set(steps[i].ID, {tail, share, html});
        // The string is moved only now, after the cache has been given its own copy.
        logs[i] = std::make_shared<const html::TrustedHTML>(std::move(html));
    };
    std::vector<int64_t> unread;
    std::map<int64_t, size_t> index;
    for (size_t i = 0; i < steps.size(); ++i) {
        const db::CiStep& step = steps[i];
        // A running step's log may have grown since it was listed.
        if (step.Status != ci::StatusRunning) {
            // The entry stays null and the database is not asked.
            if (step.LogSize == 0) continue;
            // A step that is still active is not looked up, since its log is not final; a finished
            // one may have been kept by an earlier view.
            auto kept = views::ciIsActive(step.Status) ? nullptr : StepLogs.Get(step.ID);
            if (kept && kept->share == share) {
                // The pointer shares ownership of the whole cache entry while pointing at its
                // HTML. The text is not copied, and it stays alive through rendering even if the
                // cache drops the entry.
                logs[i] = std::shared_ptr<const html::TrustedHTML>(kept, &kept->html);
                continue;
            }
            // After a share falls from 100 to 60 bytes, the kept 100 are cut and rendered again
            // without a query. After it rises from 60 to 100, a log with omitted bytes must be
            // read anew.
            if (auto tail = kept ? tailWithin(kept->tail, share) : std::nullopt) {
                show(i, *tail);
                continue;
            }
        }
        // Collected for a single query after the loop; index remembers where each step's answer
        // belongs.
        unread.push_back(step.ID);
        index[step.ID] = i;
    }
    for (const auto& [id, tail] : TRY(DB.CiStepLogTails(ctx, unread, share))) {
        // Rows are matched by id and not by position, so their order and a missing row do no harm:
        // a step without a row keeps its null entry.
        show(index.at(id), tail);
    }
    return logs;
}

// Starts a run at the head of the chosen branch. The commit comes from the same lookup that read
// the pipeline, so a push in between cannot pair one commit's variables with another commit.
void Server::ciTrigger(http::ResponseWriter& w, http::Request& r) {
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    if (!formOr400(w, r)) return;
    const auto ctx = r.Context();
    auto head = ciHeadState(ctx, *repo, r.FormValue("branch"));
    // Past this line Code is empty, so Pipeline is set and may be dereferenced.
    if (!head.Code.empty()) return http::Error(w, lookup(ciHeadStateErrors, head.Code), 400);
    const auto overrides = ci::VariableOverrides(*head.Pipeline, r.Form());
    for (const auto& [name, value] : overrides) {
        // One bad value refuses the whole run before anything is queued, and the message names the
        // variable.
        if (!ValidUTF8(value)) {
            return http::Error(w, "Variable " + name + ": the value is not valid UTF-8", 400);
        }
    }
    auto id = CI.TriggerRun(ctx, repo->Name, "manual", head.Commit, head.Branch, "", User(r)->ID,
                            overrides);
    if (!id) {
        return serverError(w, "Internal error",
                           Wrap(id.error(), fmt::format("manual run of {}", repo->Name)));
    }
    redirectTo(w, r, "/" + repo->Name + "/ci/" + std::to_string(*id));
}

// Retries the run in place: the redirect leads back to the same run id. A run that has not
// finished is a conflict and gets 409, not a server error.
void Server::ciRetry(http::ResponseWriter& w, http::Request& r) {
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    auto run = ciRunParam(w, r, repo->ID);
    if (!run) return;
    if (auto retried = CI.RetryRun(r.Context(), run->ID, User(r)->ID); !retried) {
        if (Is(retried.error(), ci::ErrRunNotFinished)) {
            return http::Error(w, "This run is not finished yet.", 409);
        }
        return serverError(w, "Internal error",
                           Wrap(retried.error(), fmt::format("retry run {}", run->ID)));
    }
    redirectTo(w, r, "/" + repo->Name + "/ci/" + std::to_string(run->ID));
}

// The run is looked up within the repository first, so an id belonging to another repository is
// answered with 404 and not cancelled.
void Server::ciCancel(http::ResponseWriter& w, http::Request& r) {
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    auto run = ciRunParam(w, r, repo->ID);
    if (!run) return;
    if (auto cancelled = CI.CancelRun(r.Context(), run->ID); !cancelled) {
        return serverError(w, "Internal error",
                           Wrap(cancelled.error(), fmt::format("cancel run {}", run->ID)));
    }
    redirectTo(w, r, "/" + repo->Name + "/ci/" + std::to_string(run->ID));
}

// Reports through a redirect to the history page whatever happens. The error's details go to the
// log, and the visitor gets a general message.
void Server::ciPurgeCache(http::ResponseWriter& w, http::Request& r) {
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    const std::string page = "/" + repo->Name + "/ci";
    auto removed = CI.PurgeRepoCaches(r.Context(), repo->ID, repo->Name);
    if (!removed) {
        Log("purge caches of {}: {}", repo->Name, removed.error());
        return backTo(w, r, page, "error", "Failed to purge caches. Is Docker reachable?");
    }
    // Tested first, so a purge that removed some volumes but had to leave others is shown as an
    // error, with both counts in the text.
    if (removed->inUse > 0) return backTo(w, r, page, "error", keptMessage(*removed));
    backTo(w, r, page, "success", purgeMessage(removed->removed));
}

// Sends an artifact's file from disk once its row is found. The path is built from the run's
// number and the stored filename, and both are checked before the file is opened.
void Server::ciArtifactDownload(http::ResponseWriter& w, http::Request& r) {
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    const auto runID = ParseInt64(r.Param("runID"));
    const auto artifactID = ParseInt64(r.Param("artifactID"));
    if (!runID || !artifactID) return http::Error(w, "Not found", 404);
    // The artifact must belong to this run and the run to this repository, since visibility was
    // checked for the repository in the address alone.
    auto artifact = DB.CiArtifactInRun(r.Context(), *artifactID, *runID, repo->ID);
    if (!artifact) return serverError(w, "Internal error", artifact.error());
    if (!*artifact) return http::Error(w, "Not found", 404);
    const std::string& name = (*artifact)->Filename;
    // The name must be a single path element: the last element of "a/b" is "b", which differs, so
    // it is refused. This keeps the path inside the run's artifact directory.
    if (name.empty() || BasePath(name) != name) return http::Error(w, "Not found", 404);
    const std::string path = CI.artifactDir(*runID) + "/" + name;
    // The close-on-exec flag keeps the descriptor from leaking into programs the server starts
    // while a download is under way.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return http::Error(w, "File not found", 404);
    // Closes the descriptor on each way out, the early return below and the end of the transfer
    // alike.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // "." and ".." are their own last element, and name a directory.
    struct stat info {};
    // Asked of the open descriptor and not of the path, so the answer is about the very file that
    // is sent.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return http::Error(w, "File not found", 404);
    }
    auto& header = w.Header();
    header.Set("Content-Disposition", util::ContentDisposition("attachment", name));
    // Together with the attachment disposition, this has browsers save the file and not display it
    // as a page of this site.
    header.Set("Content-Type", "application/octet-stream");
    header.Set("Content-Length", std::to_string((*artifact)->Size));
    w.WriteHeader(200);
    http::WriteFileBody(w, fd);
}

}  // namespace vq::web
