#include "web/sync.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>
#include <unordered_set>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"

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

// A write cut short between the row and HEAD leaves them apart (clones then check out another
// branch than the pages call default). The row wins when its branch exists: every write
// records it first. Otherwise the branch HEAD names, when it exists, becomes the row's. When
// neither exists (an empty repository whose HEAD names a branch nobody pushes), HEAD takes the
// row's, so the first push of it is what pages show and clones check out.
void settleDefaultBranch(const Context& ctx, db::DB& db, gitcmd::Git& git, const db::RepoRef& row) {
    auto head = git.HeadBranch(ctx, row.Name);
    if (head && *head == row.DefaultBranch) return;
    const std::string named = head.value_or("");
    const bool headExists = !named.empty() && git.IsBranch(ctx, row.Name, named);
    if (git.IsBranch(ctx, row.Name, row.DefaultBranch) || (!named.empty() && !headExists)) {
        if (auto set = git.SetHead(ctx, row.Name, row.DefaultBranch); !set) {
            Log("set HEAD of repo {} to {}: {}", Quote(row.Name), Quote(row.DefaultBranch),
                set.error());
            return;
        }
        Log("Set HEAD of repo {} to its default branch {} (it named {})", Quote(row.Name),
            Quote(row.DefaultBranch), Quote(named));
        return;
    }
    if (!headExists) return;
    if (auto set = db.SetDefaultBranch(ctx, row.ID, named); !set) {
        Log("set default branch of repo {} to {}: {}", Quote(row.Name), Quote(named), set.error());
        return;
    }
    Log("Set the default branch of repo {} to {}, the branch HEAD names: {} does not exist",
        Quote(row.Name), Quote(named), Quote(row.DefaultBranch));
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

}  // namespace vq::web
