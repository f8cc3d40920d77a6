#include "web/sync.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "ci/push.hpp"

namespace vq::web {

namespace {

// Repositories whose names differ only in letter case share one registry name, which reaches
// one of them: the one of exactly that name, else the first in byte order. Neither is
// unregistered, which would hide a repository that served until now; the administrator is told.
void logCaseClashes(std::vector<std::string> names) {
    std::map<std::string, std::vector<std::string>> byRegistryName;
    for (auto& name : names) byRegistryName[ToLowerASCII(name)].push_back(std::move(name));
    for (auto& [registryName, group] : byRegistryName) {
        if (group.size() < 2) continue;
        std::ranges::sort(group);
        const bool exact = std::ranges::find(group, registryName) != group.end();
        std::string listed;
        for (const auto& name : group) listed += (listed.empty() ? "" : ", ") + Quote(name);
        Log("repos {} differ only in letter case: registry name {} reaches {} only; rename the "
            "others",
            listed, Quote(registryName), Quote(exact ? registryName : group.front()));
    }
}

// How old a git lock must be before the hourly cleanup takes it for one a killed git left: a
// lock lives while git writes the few files it guards, well under a second even for a push
// of many references, so an hour leaves no doubt.
constexpr auto kStaleGitLockAge = std::chrono::hours(1);

bool setHead(const Context& ctx, gitcmd::Git& git, const std::string& repo,
             const std::string& branch) {
    auto set = git.SetHead(ctx, repo, branch);
    if (!set) Log("set HEAD of repo {} to {}: {}", Quote(repo), Quote(branch), set.error());
    return bool(set);
}

bool setRow(const Context& ctx, db::DB& db, const db::RepoRef& row, const std::string& branch) {
    auto set = db.SetDefaultBranch(ctx, row.ID, branch);
    if (!set) {
        Log("set default branch of repo {} to {}: {}", Quote(row.Name), Quote(branch), set.error());
    }
    return bool(set);
}

// Both to one branch, the row first as every write does: a stop between the two leaves a row
// naming a branch that exists, which the next start gives HEAD.
bool setBoth(const Context& ctx, db::DB& db, gitcmd::Git& git, const db::RepoRef& row,
             const std::string& branch) {
    return setRow(ctx, db, row, branch) && setHead(ctx, git, row.Name, branch);
}

// A repository's HEAD is its owner's until it is known to be broken. Without branches it names
// what the first push is to fill (HEAD of `git init -b trunk`), so it is left alone. With
// branches, a write cut short between the row and HEAD leaves them apart: the row wins when its
// branch exists, as every write records it first; else the branch HEAD names, when it exists,
// becomes the row's; where neither exists, both take the branch DefaultBranch picks.
void settleDefaultBranch(const Context& ctx, db::DB& db, gitcmd::Git& git, const db::RepoRef& row) {
    auto branches = git.Branches(ctx, row.Name);
    if (!branches || branches->empty()) return;
    const std::string named = git.HeadBranch(ctx, row.Name).value_or("");
    if (git.IsBranch(ctx, row.Name, row.DefaultBranch)) {
        if (named == row.DefaultBranch || !setHead(ctx, git, row.Name, row.DefaultBranch)) return;
        Log("Set HEAD of repo {} to its default branch {} (it named {})", Quote(row.Name),
            Quote(row.DefaultBranch), Quote(named));
        return;
    }
    if (!named.empty() && git.IsBranch(ctx, row.Name, named)) {
        if (!setRow(ctx, db, row, named)) return;
        Log("Set the default branch of repo {} to {}, the branch HEAD names: {} does not exist",
            Quote(row.Name), Quote(named), Quote(row.DefaultBranch));
        return;
    }
    const std::string chosen = git.DefaultBranch(ctx, row.Name);
    if (!setBoth(ctx, db, git, row, chosen)) return;
    if (named == row.DefaultBranch) {
        Log("Set HEAD and the default branch of repo {} to {}: both named {}, which is no branch",
            Quote(row.Name), Quote(chosen), Quote(named));
        return;
    }
    Log("Set HEAD and the default branch of repo {} to {}: neither the default branch {} nor "
        "HEAD's {} is a branch",
        Quote(row.Name), Quote(chosen), Quote(row.DefaultBranch), Quote(named));
}

bool isZeroID(std::string_view id) {
    return !id.empty() && id.find_first_not_of('0') == std::string_view::npos;
}

}  // namespace

Result<void> SyncRepos(const Context& shutdown, const config::Config& cfg, db::DB& db,
                       gitcmd::Git& git, const UnservableName& unservable) {
    auto onDisk = TRY(git.SyncStartup(shutdown));
    std::unordered_set<std::string> diskSet(onDisk.begin(), onDisk.end());
    auto rows = TRY(db.AllRepoRefs(shutdown));
    std::unordered_set<std::string> dbSet;
    std::vector<std::string> registered;
    for (const auto& row : rows) {
        dbSet.insert(row.Name);
        registered.push_back(row.Name);
        if (!diskSet.contains(row.Name))
            Log("repo {} missing on disk, keeping its data", Quote(row.Name));
    }
    for (const auto& name : onDisk) {
        if (dbSet.contains(name)) continue;
        // Registered, its pages would be reachable while its settings, rename and deletion
        // were not: the administrator renames the directory instead.
        if (const std::string_view why = unservable(name); !why.empty()) {
            Log("repo {} not registered: {}; rename its directory in {}", Quote(name), why,
                cfg.ReposDir());
            continue;
        }
        std::string branch = git.DefaultBranch(shutdown, name);
        auto created = TRY(db.CreateRepo(shutdown, name, std::nullopt, cfg.ScannedRepoPrivate,
                                         branch, db::NowISO()));
        Log("registered scanned repo {}", Quote(name));
        registered.push_back(name);
        rows.push_back({created.ID, created.Name, created.DefaultBranch});
    }
    for (const auto& row : rows) {
        if (diskSet.contains(row.Name)) settleDefaultBranch(shutdown, db, git, row);
    }
    logCaseClashes(std::move(registered));
    return {};
}

void SettleFirstPush(const Context& ctx, db::DB& db, gitcmd::Git& git, int64_t repoID,
                     std::string_view captured) {
    std::set<std::string, std::less<>> created;
    for (const auto& update : ci::ParsePushUpdates(captured)) {
        if (isZeroID(update.OldID) && update.Ref.starts_with(gitcmd::BranchPrefix)) {
            created.insert(update.Ref.substr(gitcmd::BranchPrefix.size()));
        }
    }
    // Most pushes make no branch and cost nothing here.
    if (created.empty()) return;
    auto found = db.RepoByID(ctx, repoID);
    if (!found || !*found) return;
    const db::RepoRef row{(*found)->ID, (*found)->Name, (*found)->DefaultBranch};
    std::lock_guard guard(git.lock(row.Name));
    auto branches = git.Branches(ctx, row.Name);
    if (!branches || branches->empty()) return;
    // A branch the push did not make was there before it. Fewer than the list's cap, the
    // branches are all listed; a first push of a thousand is left to the next start.
    if (created.size() >= gitcmd::kMaxRefNames || branches->size() > created.size()) return;
    for (const auto& branch : *branches) {
        if (!created.contains(branch)) return;
    }
    auto has = [&](const std::string& name) {
        return std::ranges::find(*branches, name) != branches->end();
    };
    const std::string named = git.HeadBranch(ctx, row.Name).value_or("");
    if (!named.empty() && has(named)) {
        if (named == row.DefaultBranch || !setRow(ctx, db, row, named)) return;
        Log("Set the default branch of repo {} to {}, the branch HEAD names, at its first push",
            Quote(row.Name), Quote(named));
        return;
    }
    if (has(row.DefaultBranch)) {
        if (!setHead(ctx, git, row.Name, row.DefaultBranch)) return;
        Log("Set HEAD of repo {} to its default branch {} at its first push (it named {})",
            Quote(row.Name), Quote(row.DefaultBranch), Quote(named));
        return;
    }
    // git lists branches in the order of their names.
    const std::string& first = branches->front();
    if (!setBoth(ctx, db, git, row, first)) return;
    Log("Set HEAD and the default branch of repo {} to {}, the first branch of its first push "
        "(HEAD named {}, the default branch was {})",
        Quote(row.Name), Quote(first), Quote(named), Quote(row.DefaultBranch));
}

void cleanupTick(const Context& shutdown, db::DB& db, gitcmd::Git& git, int64_t nowUnixMillis) {
    if (auto r = db.DeleteExpiredSessions(shutdown); !r) Log("session cleanup: {}", r.error());
    const std::string cutoff = db::FormatISO(nowUnixMillis - 15 * 60 * 1000);
    if (auto r = db.DeleteStalePasskeySignups(shutdown, cutoff); !r) {
        Log("stale signup cleanup: {}", r.error());
    }
    // A git the server ended while it wrote (a client that left, a shutdown) leaves its lock.
    using namespace std::chrono;
    git.ClearStaleLocks(system_clock::time_point(milliseconds(nowUnixMillis)) - kStaleGitLockAge);
}

void StartSessionCleanup(const Context& shutdown, db::DB& db, gitcmd::Git& git,
                         std::chrono::steady_clock::duration period) {
    auto started = StartDetached([shutdown, &db, &git, period] {
        auto next = std::chrono::steady_clock::now() + period;
        for (;;) {
            auto wait = next - std::chrono::steady_clock::now();
            if (shutdown.WaitFor(wait > wait.zero() ? wait : wait.zero())) return;
            using namespace std::chrono;
            cleanupTick(
                shutdown, db, git,
                duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
            // A tick that falls during the work is dropped, not queued.
            next += period;
            while (next <= steady_clock::now()) next += period;
        }
    });
    // Expired rows are unusable anyway, and the next start purges them.
    if (!started) Log("session cleanup: {}", started.error());
}

void StartStartupLockSweep(const Context& shutdown, gitcmd::Git& git) {
    using std::chrono::system_clock;
    auto next = git.ClearAgedStartupLocks(system_clock::now());
    if (!next) return;
    auto started = StartDetached([shutdown, &git, next]() mutable {
        while (next) {
            const auto wait = *next - system_clock::now();
            if (wait > wait.zero() &&
                shutdown.WaitFor(std::chrono::duration_cast<Context::Clock::duration>(wait))) {
                return;
            }
            next = git.ClearAgedStartupLocks(system_clock::now());
        }
    });
    // The hourly cleanup takes them later.
    if (!started) Log("startup lock sweep: {}", started.error());
}

}  // namespace vq::web
