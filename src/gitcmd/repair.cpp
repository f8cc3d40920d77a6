#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "base/log.hpp"
#include "base/text.hpp"
#include "gitcmd/git.hpp"
#include "gitcmd/internal.hpp"

namespace vq::gitcmd {

namespace {

constexpr std::string_view kGitSuffix = ".git";
constexpr std::string_view kBareTmpSuffix = ".bare_tmp";
// Where git keeps what a push brought in until it accepts the push.
constexpr std::string_view kQuarantinePrefix = "tmp_objdir-";

struct DirEntry {
    std::string name;
    bool isDir = false;  // a real directory: symbolic links are never followed
};

// The entries of `dir`, in byte order.
Result<std::vector<DirEntry>> DirEntries(const std::string& dir) {
    DIR* stream = ::opendir(dir.c_str());
    if (!stream) return Fail(PathError("open", dir, errno));
    std::vector<DirEntry> entries;
    while (auto* entry = ::readdir(stream)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        const bool isDir =
            ::lstat(JoinPath({dir, name}).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        entries.push_back({std::move(name), isDir});
    }
    ::closedir(stream);
    std::ranges::sort(entries, {}, &DirEntry::name);
    return entries;
}

// The names of the real directories in `dir`, in byte order.
Result<std::vector<std::string>> SubdirectoryNames(const std::string& dir) {
    std::vector<std::string> names;
    for (auto& entry : TRY(DirEntries(dir))) {
        if (entry.isDir) names.push_back(std::move(entry.name));
    }
    return names;
}

std::string WithoutSuffix(std::string_view name, std::string_view suffix) {
    return std::string(HasSuffix(name, suffix) ? name.substr(0, name.size() - suffix.size())
                                               : name);
}

Result<void> Rename(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return Fail(PathError("rename", from + " " + to, errno));
    }
    return {};
}

Result<void> RemoveAll(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return Fail(PathError("unlinkat", path, ec.value()));
    return {};
}

bool Exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// What git itself needs to take a directory for a repository: without these a clone of it
// fails at every request, and writing a configuration into it would make it no better.
bool IsRepository(const std::string& path) {
    struct stat info {};
    return Exists(JoinPath({path, "HEAD"})) &&
           ::stat(JoinPath({path, "objects"}).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// What git leaves at the old path of a repository moved while it received a push: it makes
// its quarantine at the absolute path it was given, parents included, so the directory holds
// nothing but objects/ with quarantines in it. No repository is there, and the name stays
// blocked while it is.
bool HoldsOnlyQuarantines(const std::string& path) {
    auto top = DirEntries(path);
    if (!top || top->size() != 1 || (*top)[0].name != "objects" || !(*top)[0].isDir) return false;
    auto inside = DirEntries(JoinPath({path, "objects"}));
    return inside && !inside->empty() && std::ranges::all_of(*inside, [](const DirEntry& entry) {
               return entry.isDir && HasPrefix(entry.name, kQuarantinePrefix);
           });
}

std::chrono::system_clock::time_point ModifiedAt(const struct stat& info) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) +
            std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

// The lock files git takes in a repository, relative to it: the fixed ones, then every
// "*.lock" below refs/ and logs/ (one per reference being changed). The walks never follow a
// symbolic link and hold no stack of their own, however deep the reference names go.
std::vector<std::string> LockFiles(const std::string& repo) {
    namespace fs = std::filesystem;
    std::vector<std::string> locks = {"HEAD.lock", "config.lock", "index.lock", "packed-refs.lock"};
    for (const char* tree : {"refs", "logs"}) {
        std::error_code ec;
        fs::recursive_directory_iterator it(JoinPath({repo, tree}), ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            if (!HasSuffix(it->path().filename().string(), ".lock")) continue;
            locks.push_back(it->path().lexically_relative(repo).string());
        }
    }
    return locks;
}

// The regular file at `path`, as it is now.
std::optional<FoundLock> FindLock(const std::string& entry, const std::string& lock,
                                  const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return FoundLock{entry,
                     lock,
                     static_cast<uint64_t>(info.st_dev),
                     static_cast<uint64_t>(info.st_ino),
                     static_cast<int64_t>(info.st_size),
                     ModifiedAt(info)};
}

void RemoveLock(const FoundLock& found, const std::string& path) {
    if (::unlink(path.c_str()) != 0) return;
    if (found.lock == "config.lock") {
        vq::Log("Removed stale config lock: {}", found.entry);
    } else {
        vq::Log("Removed stale git lock: {}/{}", found.entry, found.lock);
    }
}

}  // namespace

Result<std::vector<std::string>> Git::SyncStartup(const Context& ctx,
                                                  std::chrono::system_clock::time_point started) {
    TRY(EnsureSigningSetup());
    // The processes of a stopped server have been ended and this one has run no git yet, but
    // an administrator's own git may hold a lock it took a moment ago: only one older than a
    // minute is taken for a killed git's, the others once they are a minute old.
    auto young = ClearStaleLocks(started - kStartupLockAge);
    {
        std::lock_guard guard(startupLocksMu_);
        startupLocks_ = std::move(young);
    }
    ConvertNonBareRepos();
    auto names = TRY(ListDiskRepoNames());
    std::vector<std::string> kept;
    for (auto& name : names) {
        if (!ValidRepoName(name)) continue;
        if (HoldsOnlyQuarantines(RepoPath(name))) {
            if (auto removed = RemoveAll(RepoPath(name)); !removed) {
                vq::Log("[git] remove {}.git: {}", name, removed.error());
            } else {
                vq::Log("Removed {}.git: it held nothing but unfinished pushes", name);
            }
            continue;
        }
        if (!IsRepository(RepoPath(name))) {
            vq::Log(
                "repo {} not registered: {}.git is not a git repository (no HEAD or no "
                "objects directory)",
                Quote(name), name);
            continue;
        }
        removeQuarantines(name);
        if (auto bare = EnsureBare(ctx, name); !bare) {
            vq::Log("[git] ensureBare failed for {}: {}", name, bare.error().Message());
        }
        kept.push_back(std::move(name));
    }
    return kept;
}

Result<std::vector<std::string>> Git::ListDiskRepoNames() {
    auto entries = TRY(SubdirectoryNames(cfg_.ReposDir()));
    std::vector<std::string> names;
    for (const auto& entry : entries) {
        if (HasSuffix(entry, kGitSuffix)) names.push_back(WithoutSuffix(entry, kGitSuffix));
    }
    return names;
}

void Git::removeQuarantines(const std::string& name) {
    const std::string objects = JoinPath({RepoPath(name), "objects"});
    auto entries = SubdirectoryNames(objects);
    if (!entries) return;
    int removed = 0;
    for (const auto& entry : *entries) {
        if (!HasPrefix(entry, kQuarantinePrefix)) continue;
        if (auto gone = RemoveAll(JoinPath({objects, entry})); !gone) {
            vq::Log("[git] remove {}: {}", entry, gone.error());
            continue;
        }
        ++removed;
    }
    if (removed > 0) vq::Log("Removed {} unfinished push(es) from {}", removed, name);
}

std::vector<FoundLock> Git::ClearStaleLocks(std::chrono::system_clock::time_point before) {
    std::vector<FoundLock> left;
    auto entries = SubdirectoryNames(cfg_.ReposDir());
    if (!entries) return left;
    for (const auto& entry : *entries) {
        if (!HasSuffix(entry, kGitSuffix)) continue;
        const std::string repo = JoinPath({cfg_.ReposDir(), entry});
        for (const auto& lock : LockFiles(repo)) {
            auto found = FindLock(entry, lock, JoinPath({repo, lock}));
            if (!found) continue;
            if (found->modified >= before) {
                left.push_back(std::move(*found));
                continue;
            }
            RemoveLock(*found, JoinPath({repo, lock}));
        }
    }
    return left;
}

std::optional<std::chrono::system_clock::time_point> Git::ClearAgedStartupLocks(
    std::chrono::system_clock::time_point now) {
    std::lock_guard guard(startupLocksMu_);
    std::optional<std::chrono::system_clock::time_point> next;
    std::erase_if(startupLocks_, [&](const FoundLock& held) {
        const std::string path = JoinPath({cfg_.ReposDir(), held.entry, held.lock});
        if (FindLock(held.entry, held.lock, path) != held) return true;
        const auto due = held.modified + kStartupLockAge;
        if (due > now) {
            next = next ? std::min(*next, due) : due;
            return false;
        }
        RemoveLock(held, path);
        return true;
    });
    return next;
}

void Git::ConvertNonBareRepos() {
    auto entries = SubdirectoryNames(cfg_.ReposDir());
    if (!entries) return;
    for (const auto& entry : *entries) {
        // ".bare_tmp" alone names no repository.
        if (HasPrefix(entry, ".") && HasSuffix(entry, kBareTmpSuffix) &&
            entry.size() > kBareTmpSuffix.size()) {
            recoverBareTmp(entry);
            continue;
        }
        std::string path = JoinPath({cfg_.ReposDir(), entry});
        struct stat info {};
        if (::lstat(JoinPath({path, ".git"}).c_str(), &info) != 0) continue;
        if (S_ISLNK(info.st_mode)) {
            vq::Log("Skipping bare conversion of {}: .git is a symlink", entry);
            continue;
        }
        if (!S_ISDIR(info.st_mode)) continue;
        // A name that can never be registered gains nothing from losing its work tree.
        if (!ValidRepoName(WithoutSuffix(entry, kGitSuffix))) continue;
        if (auto converted = convertNonBareRepo(entry, path); !converted) {
            vq::Log("Failed to convert non-bare repo {}: {}", entry, converted.error().Message());
        }
    }
}

Result<void> Git::convertNonBareRepo(const std::string& name, const std::string& path) const {
    std::string gitDir = JoinPath({path, ".git"});
    std::string target = HasSuffix(name, kGitSuffix) ? name : name + std::string(kGitSuffix);
    std::string targetPath = JoinPath({cfg_.ReposDir(), target});
    if (HasSuffix(name, kGitSuffix)) {
        // The work tree sits where the bare repository must go, so the git data waits aside.
        std::string tmp = JoinPath({cfg_.ReposDir(), "." + name + std::string(kBareTmpSuffix)});
        TRY(Rename(gitDir, tmp));
        TRY(RemoveAll(path));
        TRY(Rename(tmp, targetPath));
    } else {
        TRY(Rename(gitDir, targetPath));
        TRY(RemoveAll(path));
    }
    TRY(RemoveAll(JoinPath({targetPath, "worktrees"})));
    vq::Log("Converted non-bare repo to bare: {}", target);
    return {};
}

void Git::recoverBareTmp(const std::string& name) const {
    std::string wanted = name.substr(1, name.size() - 1 - kBareTmpSuffix.size());
    std::string tmpPath = JoinPath({cfg_.ReposDir(), name});
    std::string finalPath = JoinPath({cfg_.ReposDir(), wanted});
    if (Exists(finalPath)) {
        vq::Log("WARNING: {} holds the git data of {}, but {} still exists. Resolve by hand.",
                tmpPath, wanted, finalPath);
        return;
    }
    if (auto renamed = Rename(tmpPath, finalPath); !renamed) {
        vq::Log("WARNING: could not restore {} to {}: {}", tmpPath, finalPath,
                renamed.error().Message());
        return;
    }
    vq::Log("Recovered interrupted bare conversion: {}", wanted);
}

}  // namespace vq::gitcmd
