#include "ci/runner.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "ci/internal.hpp"
#include "ci/statements.hpp"
#include "config/config.hpp"
#include "db/db.hpp"

namespace vq::ci {
namespace {

std::mutex hookMu;
testing::PushHook pushHook;
std::function<void(int64_t)> runHook;
std::function<void(const std::string&)> createHook;

}  // namespace

void notifyPushHook(const std::string& repoName, const std::vector<PushUpdate>& updates) {
    std::lock_guard lock(hookMu);
    if (pushHook) pushHook(repoName, updates);
}

void callRunHook(int64_t runID) {
    std::function<void(int64_t)> hook;
    {
        std::lock_guard lock(hookMu);
        hook = runHook;
    }
    if (hook) hook(runID);
}

void callCreateHook(const std::string& name) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(hookMu);
        hook = createHook;
    }
    if (hook) hook(name);
}

Runner::Runner(const config::Config& cfg, db::DB& db, const gitcmd::Git* git)
    : cfg_(cfg),
      db_(db),
      ownedGit_(git ? nullptr : gitcmd::New(cfg)),
      git_(git ? *git : *ownedGit_) {}

Runner::~Runner() {
    std::unique_lock lock(mu_);
    closing_ = true;
    queue_.clear();
    for (auto& [id, slot] : running_) slot->cancel();
    threadsDone_.wait(lock, [this] { return threads_ == 0; });
}

void Runner::execSQL(const Context& ctx, std::string_view statement, db::Args args) {
    if (auto r = db_.Exec(ctx, statement, args); !r) Log("[ci] sql failed: {}", r.error());
}

int64_t Runner::insertStep(const Context& ctx, int64_t runID, std::string_view name,
                           std::string_view status, bool started) {
    std::optional<std::string> startedAt;
    if (started) startedAt = db::NowISO();
    auto r = db_.Exec(ctx, sql::insertStep, {runID, name, status, startedAt});
    if (!r) {
        Log("[ci] insert step failed: {}", r.error());
        return 0;
    }
    return r->LastInsertId;
}

Result<runRow> Runner::loadRun(const Context& ctx, int64_t runID) {
    auto row =
        db_.QueryOne(ctx, sql::loadRun, {runID}, [](const db::RowScanner& r) -> Result<runRow> {
            runRow out;
            std::optional<std::string> sha, branch, tag, overrides;
            TRY(r.Scan(out.RepoID, out.TriggerSource, sha, branch, tag, overrides));
            out.CommitSha = sha.value_or("");
            out.CommitBranch = branch.value_or("");
            out.CommitTag = tag.value_or("");
            out.Overrides = overrides.value_or("");
            return out;
        });
    if (!row || !*row) return Fail("run not found");
    return std::move(**row);
}

Result<std::vector<int64_t>> Runner::queryIDs(const Context& ctx, std::string_view statement,
                                              db::Args args) {
    return db_.QueryAll(ctx, statement, args, [](const db::RowScanner& r) -> Result<int64_t> {
        int64_t id = 0;
        TRY(r.Scan(id));
        return id;
    });
}

std::string Runner::artifactDir(int64_t runID) const {
    return JoinPath({cfg_.CIArtifactsDir(), std::to_string(runID)});
}

std::string Runner::repoPath(std::string_view repoName) const {
    return JoinPath({cfg_.ReposDir(), std::string(repoName) + ".git"});
}

std::unique_ptr<Runner> New(const config::Config& cfg, db::DB& db, const gitcmd::Git* git) {
    return std::make_unique<Runner>(cfg, db, git);
}

db::Arg nullString(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

std::string containerName(int64_t runID) {
    return fmt::format("vellumquire-ci-{}", runID);
}

std::string copyContainerName(int64_t runID) {
    return containerName(runID) + "-copy";
}

namespace testing {

void SetPushHook(PushHook hook) {
    std::lock_guard lock(hookMu);
    pushHook = std::move(hook);
}

void SetRunHook(std::function<void(int64_t runID)> hook) {
    std::lock_guard lock(hookMu);
    runHook = std::move(hook);
}

void SetCreateHook(std::function<void(const std::string& name)> hook) {
    std::lock_guard lock(hookMu);
    createHook = std::move(hook);
}

}  // namespace testing
}  // namespace vq::ci
