/*
 * Holds what the rest of the runner leans on: its setup and shutdown, thin database helpers,
 * paths, container names and labels, and the server's own id. That id is loaded once from the data
 * directory, or made and stored there. Container names and labels take a server id as an argument,
 * and ownedBy compares a label with it. The hooks at the top are process-wide and share one mutex.
 */
#include "ci/runner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/log.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "ci/internal.hpp"
#include "ci/statements.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "gitcmd/git.hpp"

namespace vq::ci {
namespace {

// Guards the three hooks below, which may be set while runs are using them.
std::mutex hookMu;
testing::PushHook pushHook;
std::function<void(int64_t)> runHook;
std::function<void(const std::string&)> createHook;

}  // namespace

void notifyPushHook(const std::string& repoName, const std::vector<PushUpdate>& updates) {
    std::lock_guard lock(hookMu);
    // Runs with hookMu held, so this hook must not set a hook or reach the other two callers, or
    // it would deadlock.
    if (pushHook) pushHook(repoName, updates);
}

void callRunHook(int64_t runID) {
    std::function<void(int64_t)> hook;
    {
        std::lock_guard lock(hookMu);
        // The hook is copied under the lock and called outside it, so one that blocks does not
        // hold up other threads.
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

// Without a given Git the runner makes and owns one. Members are initialised in declaration order,
// so ownedGit_ must be declared before git_, which refers to it.
Runner::Runner(const config::Config& cfg, db::DB& db, const gitcmd::Git* git)
    : cfg_(cfg),
      db_(db),
      ownedGit_(git ? nullptr : gitcmd::New(cfg)),
      git_(git ? *git : *ownedGit_) {}

// Setting closing_ stops pumpQueue from starting more runs, then the running ones are cancelled.
// The wait gives up mu_, which the threads need in order to count themselves out.
Runner::~Runner() {
    std::unique_lock lock(mu_);
    closing_ = true;
    queue_.clear();
    for (auto& [id, slot] : running_) slot->cancel();
    threadsDone_.wait(lock, [this] { return threads_ == 0; });
}

// A failed statement is only logged, so callers carry on and cannot tell.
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
        // Here 0 means that no row was made.
        return 0;
    }
    return r->LastInsertId;
}

Result<runRow> Runner::loadRun(const Context& ctx, int64_t runID) {
    auto row =
        db_.QueryOne(ctx, sql::loadRun, {runID}, [](const db::RowScanner& r) -> Result<runRow> {
            runRow out;
            // These columns may be null, so they are read as optionals and become empty texts in
            // the row.
            std::optional<std::string> sha, branch, tag, overrides;
            TRY(r.Scan(out.RepoID, out.TriggerSource, sha, branch, tag, overrides));
            out.CommitSha = sha.value_or("");
            out.CommitBranch = branch.value_or("");
            out.CommitTag = tag.value_or("");
            out.Overrides = overrides.value_or("");
            return out;
        });
    // A failed query and a missing row give the same message.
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

Result<void> Runner::withRepoName(const Context& ctx, int64_t repoID,
                                  const std::function<Result<void>(const std::string& name)>& use) {
    // Taken before the name is read and kept until `use` returns, so the hold covers both.
    auto hold = TRY(git_.Holds().Use(ctx, repoID));
    auto name = TRY(db_.QueryText(ctx, sql::repoNameByID, {repoID}));
    if (!name) return Fail("repository not found");
    return use(*name);
}

std::unique_ptr<Runner> New(const config::Config& cfg, db::DB& db, const gitcmd::Git* git) {
    return std::make_unique<Runner>(cfg, db, git);
}

// Stores an empty text as SQL null; loadRun turns null back into an empty text.
db::Arg nullString(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

std::string containerName(std::string_view serverID, int64_t runID) {
    return fmt::format("vellumquire-ci-{}-{}", serverID, runID);
}

std::string copyContainerName(std::string_view serverID, int64_t runID) {
    return containerName(serverID, runID) + "-copy";
}

nlohmann::json containerLabels(std::string_view serverID) {
    // com.vellumquire.ci lets start-up find every CI container, whoever made it.
    return {{"com.vellumquire.ci", "1"}, {"com.vellumquire.server", serverID}};
}

bool ownedBy(const nlohmann::json& labels, std::string_view serverID) {
    // Containers without labels, or without the server label, count as this server's own. A label
    // that is not a string does not.
    if (!labels.is_object()) return true;
    auto it = labels.find("com.vellumquire.server");
    return it == labels.end() || (it->is_string() && it->get<std::string>() == serverID);
}

namespace {

constexpr std::string_view serverIDFile = "ci-server-id";

// Must accept what loadServerID writes, or each start would replace the stored id.
bool validServerID(std::string_view id) {
    return id.size() == 12 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::string loadServerID(const std::string& dataDir) {
    const std::string path = JoinPath({dataDir, serverIDFile});
    std::string kept;
    if (std::ifstream in(path); in) std::getline(in, kept);
    // A missing, empty or damaged file fails the check and leads to a new id.
    if (validServerID(TrimSpace(kept))) return std::string(TrimSpace(kept));
    std::string id = RandomHex(6);
    const std::string temp = path + ".tmp";
    bool written = false;
    {
        // The block closes the file before the rename. Writing to a temporary name first means the
        // real path does not hold a half-written id.
        std::ofstream out(temp, std::ios::trunc);
        out << id << '\n';
        written = bool(out.flush());
    }
    std::error_code ec;
    if (written) std::filesystem::rename(temp, path, ec);
    if (!written || ec) {
        // Still told apart from other servers while this process lives.
        Log("[ci] cannot keep the server id in {}: {}", path,
            ec ? ec.message() : std::string("write failed"));
        std::filesystem::remove(temp, ec);
    }
    return id;
}

}  // namespace

const std::string& Runner::ServerID() {
    // Callers arriving together wait for a single load, so they cannot end up with different ids.
    std::call_once(serverOnce_, [this] { serverID_ = loadServerID(cfg_.DataDir); });
    return serverID_;
}

namespace testing {

// An empty function switches the hook off, since callers test it before use; this goes for all
// three setters.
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
