/*
 * Turns a finished push into recorded pipeline runs. TriggerInBackground counts itself in and
 * hands the captured command list to TriggerForPush, which asks git which references now hold the
 * pushed ids, peels tags to commits, reads the pipeline config of each commit and gathers the runs
 * to start. Once the hold on the repository's name is given back, TriggerRun inserts each run,
 * numbers it and enqueues it. The thread count and the closing flag are shared under mu_.
 */
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "ci/internal.hpp"
#include "ci/runner.hpp"
#include "ci/statements.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "gitcmd/capture.hpp"
#include "gitcmd/git.hpp"
#include "proc/process.hpp"

namespace vq::ci {
namespace {

constexpr std::string_view branchPrefix = "refs/heads/";
constexpr std::string_view tagPrefix = "refs/tags/";
// Past this many references one listing of all branches and tags is shorter than naming them.
constexpr size_t namedRefsLimit = 1000;

}  // namespace

void Runner::TriggerForPush(const Context& ctx, int64_t repoID, std::string_view captured) {
    bool complete = false;
    auto updates = ParsePushUpdates(captured, &complete);
    // These point into `updates`, which must stay unchanged for as long as they are used.
    std::vector<const PushUpdate*> wanted;
    std::set<std::string> refs;
    for (const auto& u : updates) {
        if (!HasPrefix(u.Ref, branchPrefix) && !HasPrefix(u.Ref, tagPrefix)) continue;
        wanted.push_back(&u);
        refs.insert(u.Ref);
    }
    // One run to record. `source` only views a string literal, so it stays valid after the
    // callback below returns; the other fields are copies. Of `branch` and `tag`, the one that
    // does not apply is empty.
    struct Start {
        std::string_view source;
        std::string commit, branch, tag;
    };
    std::vector<Start> starts;
    std::string repoName;
    // Read under the repository's current name, which may have changed since the push; the
    // runs are recorded once its hold is given back, each run taking its own.
    auto read = withRepoName(ctx, repoID, [&](const std::string& name) -> Result<void> {
        repoName = name;
        // Only a capture that reached its limit is reported as cut; the updates parsed from it are
        // still handled.
        if (!complete && captured.size() >= gitcmd::kPushCaptureLimit) {
            Log("[ci] push to {}: command list longer than {} bytes; later updates start no runs",
                name, gitcmd::kPushCaptureLimit);
        }
        // Gets every parsed update, those outside branches and tags included, before git is asked
        // which of them took effect.
        notifyPushHook(name, updates);
        if (wanted.empty()) return {};

        // receive-pack succeeds even when it refused some updates (a hook, a lost lock, a
        // non-fast-forward rule): only a reference that now holds the pushed id was updated.
        std::vector<std::string> args = {"-C", repoPath(name), "for-each-ref",
                                         "--format=%(objectname) %(refname)"};
        if (refs.size() > namedRefsLimit) {
            // for-each-ref takes a pattern as a whole name or as a leading path, so these two list
            // every branch and tag. The extra lines do no harm: `current` is looked up by exact
            // name.
            args.insert(args.end(), {std::string(branchPrefix), std::string(tagPrefix)});
        } else {
            args.insert(args.end(), refs.begin(), refs.end());
        }
        auto listed = proc::Run(ctx, {"git", args, git_.Env(), {}}, {.discardErrors = true});
        if (listed.error) return Fail(Wrap(listed.error, "cannot read the pushed references"));
        std::map<std::string, std::string, std::less<>> current;
        std::string_view rest = listed.out;
        while (!rest.empty()) {
            // A last line without a newline gives npos: substr then takes all that is left, and
            // `rest` becomes empty, which ends the loop.
            auto end = rest.find('\n');
            auto line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            auto space = line.find(' ');
            if (space == std::string_view::npos) continue;
            current[std::string(line.substr(space + 1))] = std::string(line.substr(0, space));
        }

        // A reference missing from the listing, as after a deletion, does not count, nor does one
        // that a later push has already moved to another id.
        auto landed = [&](const PushUpdate& u) {
            auto now = current.find(u.Ref);
            return now != current.end() && now->second == u.NewID;
        };
        // A run records a commit: a pushed tag is peeled, all of them in one git process. A
        // tag that names no commit starts nothing.
        std::map<std::string, std::string> commits;
        std::string peel;
        for (const PushUpdate* u : wanted) {
            if (!landed(*u)) continue;
            if (HasPrefix(u->Ref, branchPrefix)) {
                // A branch id is taken as a commit as it stands and maps to itself.
                commits[u->NewID] = u->NewID;
            } else if (gitcmd::IsFullObjectID(u->NewID)) {
                // Each tag becomes one line of git's input, so only a full object id may go in.
                // `^{commit}` makes git follow an annotated tag to the commit behind it.
                peel += u->NewID + "^{commit}\n";
            }
        }
        if (!peel.empty()) {
            auto peeled = proc::Run(
                ctx,
                {"git",
                 {"-C", repoPath(name), "cat-file", "--batch-check=%(objectname) %(objecttype)"},
                 git_.Env(),
                 {}},
                {.input = peel, .discardErrors = true});
            if (peeled.error) {
                Log("[ci] push to {}: cannot peel the pushed tags: {}", name, peeled.error);
            }
            std::string_view asked = peel;
            // After a failed peel the answers count as empty, so only the ids that branches
            // already put into `commits` go on.
            std::string_view answers = peeled.error ? std::string_view() : peeled.out;
            // batch-check answers one line for each question, in the same order, so the two texts
            // are walked in step; a skipped answer must still use up its question.
            while (!asked.empty() && !answers.empty()) {
                const auto question = asked.substr(0, asked.find('\n'));
                const auto answer = answers.substr(0, answers.find('\n'));
                // The extra 1 drops the newline; min covers a last line that has none, where
                // remove_prefix would go past the end.
                asked.remove_prefix(std::min(asked.size(), question.size() + 1));
                answers.remove_prefix(std::min(answers.size(), answer.size() + 1));
                const auto space = answer.find(' ');
                // For a tag that leads to no commit git answers `<question> missing`, whose second
                // word fails this test.
                if (space == std::string_view::npos || answer.substr(space + 1) != "commit") {
                    continue;
                }
                // The key is the pushed id, cut off before `^`, because the loop below looks up by
                // NewID. For an annotated tag the commit differs from it; for a lightweight tag
                // the two are equal.
                commits[std::string(question.substr(0, question.find('^')))] =
                    std::string(answer.substr(0, space));
            }
        }

        // Many references of one commit read its file once.
        std::map<std::string, std::optional<Config>> configs;
        for (const PushUpdate* u : wanted) {
            if (!landed(*u)) continue;
            auto peeled = commits.find(u->NewID);
            if (peeled == commits.end()) continue;
            const std::string& commit = peeled->second;
            auto cached = configs.find(commit);
            if (cached == configs.end()) {
                auto parsed = ConfigAt(ctx, name, commit);
                // A config that could not be had is kept as nullopt, so the next reference to that
                // commit does not try again.
                cached =
                    configs
                        .emplace(commit, parsed ? std::optional(std::move(*parsed)) : std::nullopt)
                        .first;
            }
            if (!cached->second) continue;
            const Config& pipeline = *cached->second;
            // `wanted` holds only branches and tags, so whatever is not a branch here is a tag.
            // Cutting the prefix keeps inner slashes: `refs/heads/fix/a` becomes `fix/a`.
            if (HasPrefix(u->Ref, branchPrefix)) {
                std::string branch = u->Ref.substr(branchPrefix.size());
                if (!shouldTriggerPush(pipeline, branch)) continue;
                starts.push_back({"push", commit, std::move(branch), ""});
            } else if (pipeline.On.Tag) {
                starts.push_back({"tag", commit, "", u->Ref.substr(tagPrefix.size())});
            }
        }
        return {};
    });
    if (!read) {
        Log("[ci] push to repository {}: {}", repoID, read.error());
        return;
    }
    for (const auto& start : starts) {
        // User 0 means nobody in particular and is stored as null. A start that fails is logged,
        // and the remaining ones still go ahead.
        auto run =
            TriggerRun(ctx, repoID, start.source, start.commit, start.branch, start.tag, 0, {});
        if (!run) Log("CI {} trigger failed for {}: {}", start.source, repoName, run.error());
    }
}

void Runner::TriggerInBackground(int64_t repoID, std::string captured) {
    {
        std::lock_guard lock(mu_);
        // The flag is read and the thread counted under one lock, so once closing_ is set this
        // method adds nothing more to the count.
        if (closing_) return;
        ++threads_;
    }
    auto done = [this] {
        std::lock_guard lock(mu_);
        --threads_;
        // Notifying with mu_ still held keeps a waiter from going on, and perhaps destroying this
        // object, before the call has returned.
        threadsDone_.notify_all();
    };
    // The lambda owns the captured text because its thread may outlive the caller, and it uses a
    // background context so that it is not tied to the push's own.
    auto trigger = [this, repoID, captured = std::move(captured), done] {
        TriggerForPush(Context::Background(), repoID, captured);
        done();
    };
    // Refused a thread, the pusher waits for the trigger rather than the push going unbuilt.
    if (!StartDetached(trigger)) trigger();
}

Result<int64_t> Runner::TriggerRun(const Context& ctx, const std::string& repoName,
                                   std::string_view source, const std::string& commit,
                                   const std::string& branch, const std::string& tag,
                                   int64_t userID,
                                   const std::map<std::string, std::string>& overrides) {
    auto repoID = db_.QueryInt(ctx, sql::repoIDByName, {repoName});
    // A failed query and a name without a row both end in the same error.
    if (!repoID || !*repoID) return Fail("repository not found");
    return TriggerRun(ctx, **repoID, source, commit, branch, tag, userID, overrides);
}

Result<int64_t> Runner::TriggerRun(const Context& ctx, int64_t repoID, std::string_view source,
                                   const std::string& commit, const std::string& branch,
                                   const std::string& tag, int64_t userID,
                                   const std::map<std::string, std::string>& overrides) {
    std::optional<std::string> overridesJSON;
    if (!overrides.empty()) {
        try {
            // dump throws on text that is not valid UTF-8. Catching it here turns that into an
            // ordinary error before any row is written.
            overridesJSON = nlohmann::json(overrides).dump();
        } catch (const nlohmann::json::exception& e) {
            return Fail("{}", e.what());
        }
    }
    std::optional<int64_t> by;
    if (userID > 0) by = userID;
    auto inserted = TRY(
        db_.Exec(ctx, sql::insertRun,
                 {repoID, by, source, commit, nullString(branch), nullString(tag), overridesJSON}));
    const int64_t runID = inserted.LastInsertId;
    if (runID <= 0) return Fail("cannot read the new run's id");

    auto number = db_.QueryInt(ctx, sql::nextRunNumber, {repoID});
    if (!number || !*number) {
        // A run without a number would stay "pending" with no thread ever to run it.
        if (auto removed = db_.Exec(WithoutCancel(ctx), sql::deleteRun, {runID}); !removed) {
            Log("[ci] remove unnumbered run {}: {}", runID, removed.error());
        }
        if (!number) return Fail(number.error());
        return Fail("cannot number the run");
    }
    // Comes before enqueue, so that the run already has its number when it is picked up.
    execSQL(ctx, sql::setRepoRunID, {**number, runID});
    enqueue(ctx, runID);
    return runID;
}

}  // namespace vq::ci
