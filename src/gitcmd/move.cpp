#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/crashpoint.hpp"
#include "base/fs.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "base/log.hpp"
#include "gitcmd/git.hpp"
#include "gitcmd/internal.hpp"

namespace vq::gitcmd {

namespace fs = std::filesystem;

Result<void> Git::removeAll(const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return Fail(PathError("remove", path, ec.value()));
    return {};
}

std::string Git::trashDir() const {
    return JoinPath({cfg_.DataDir, "trash"});
}

Result<std::string> Git::trashSlot(std::string_view prefix) const {
    const std::string trash = trashDir();
    TRY(MkdirAll(trash, 0755));
    // A fresh directory each time, so two operations on one name never meet in there.
    std::string slot = JoinPath({trash, std::string(prefix) + "XXXXXX"});
    if (::mkdtemp(slot.data()) == nullptr) return Fail(PathError("mkdtemp", trash, errno));
    return slot;
}

namespace {

constexpr std::string_view kRenamePrefix = "rename-";
constexpr std::string_view kRemovalPrefix = "repo-";
constexpr std::string_view kCreationPrefix = "create-";

Result<void> writeRecord(const std::string& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(PathError("open", path, errno));
    Result<void> written;
    while (!text.empty()) {
        const auto n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            written = Fail(PathError("write", path, errno));
            break;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    if (written && ::fsync(fd) != 0) written = Fail(PathError("fsync", path, errno));
    ::close(fd);
    if (!written) ::unlink(path.c_str());
    return written;
}

// Moves the directory `from` to `to`, then runs `commit`; a failed commit moves it back.
// `forget` drops the move's record once the directory is where it started, so start-up has
// nothing to finish; `what` names the operation in the log.
Result<void> moveThenCommit(const std::string& from, const std::string& to, std::string_view crashAt,
                            std::string_view what, const std::function<Result<void>()>& commit,
                            const std::function<void()>& forget) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        const int failure = errno;
        forget();
        return Fail(PathError("rename", from, failure));
    }
    CrashPoint(crashAt);
    auto committed = commit();
    if (!committed) {
        if (::rename(to.c_str(), from.c_str()) != 0) {
            vq::Log("[git] move {} back to {} after a failed {}: {}", to, from, what,
                    PathError("rename", to, errno));
        } else {
            forget();
        }
    }
    return committed;
}

}  // namespace

Result<void> Git::MoveRepo(const std::string& from, const std::string& to,
                           const std::function<Result<void>()>& commit) {
    const std::string oldPath = TRY(repoDir(from));
    const std::string newPath = TRY(repoDir(to));
    // One order for every pair, so two renames in opposite directions cannot deadlock.
    const bool fromFirst = from < to;
    std::scoped_lock guard(lock(fromFirst ? from : to), lock(fromFirst ? to : from));

    // Checked again here: a directory may have appeared since the caller last looked.
    // Only a path that is there is taken; one the system cannot even look at (too long a
    // name, no access) is a failure of its own.
    std::error_code ec;
    const auto found = fs::symlink_status(newPath, ec).type();
    if (found == fs::file_type::none) return Fail(PathError("lstat", newPath, ec.value()));
    if (found != fs::file_type::not_found) return Fail(QuotedError(to, ErrAlreadyExists));
    // The record of the move in flight: a process that stops between the rename and `commit`
    // leaves it for start-up, which puts the directory back unless the new name was recorded.
    TRY(MkdirAll(trashDir(), 0755));
    const std::string record =
        JoinPath({trashDir(), fmt::format("{}{}", kRenamePrefix, RandomHex(8))});
    TRY(writeRecord(record, from + "\n" + to + "\n"));
    TRY(moveThenCommit(oldPath, newPath, "repo-rename", "rename", commit,
                       [&] { ::unlink(record.c_str()); }));
    ::unlink(record.c_str());
    InvalidateRefCache(from);
    InvalidateRefCache(to);
    return {};
}

Result<void> Git::CreateRepo(const Context& ctx, const std::string& repo, const std::string& branch,
                             const std::string& format, const std::function<Result<void>()>& record,
                             const std::function<Result<void>()>& unrecord) {
    TRY(repoDir(repo));
    // The note of the creation in flight, written before `record`: a process that stops before
    // the directory is in place leaves it for start-up, which takes the record back.
    TRY(MkdirAll(trashDir(), 0755));
    const std::string note =
        JoinPath({trashDir(), fmt::format("{}{}", kCreationPrefix, RandomHex(8))});
    TRY(writeRecord(note, repo + "\n"));
    auto made = record();
    if (made) {
        CrashPoint("repo-create");
        made = Init(ctx, repo, branch, format);
        if (made) {
            CrashPoint("repo-created");
        } else if (!unrecord()) {
            return made;  // a record that could not be taken back is left to start-up with its note
        }
    }
    ::unlink(note.c_str());
    return made;
}

Result<void> Git::RemoveRepo(const std::string& repo, int64_t id,
                             const std::function<Result<void>()>& commit) {
    const std::string path = TRY(repoDir(repo));
    std::lock_guard guard(lock(repo));
    // The directory leaves first, into a place whose name holds the repository's id: a process
    // that stops before `commit` ends leaves it for start-up to finish the deletion, so the
    // repository is never found again half deleted.
    const std::string slot = TRY(trashSlot(fmt::format("{}{}-", kRemovalPrefix, id)));
    const std::string moved = JoinPath({slot, BasePath(path)});
    auto committed = moveThenCommit(path, moved, "repo-delete", "deletion", commit,
                                    [&] { ::rmdir(slot.c_str()); });
    InvalidateRefCache(repo);
    TRY(committed);
    if (auto removed = removeTree(slot); !removed) {
        vq::Log("[git] remove deleted repository {}: {}", repo, removed.error());
    }
    return {};
}

std::vector<Git::UnfinishedRename> Git::UnfinishedRenames() const {
    std::vector<UnfinishedRename> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(trashDir(), ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(kRenamePrefix)) continue;
        UnfinishedRename rename;
        rename.record = entry.path().string();
        std::ifstream in(rename.record);
        if (!std::getline(in, rename.from) || !std::getline(in, rename.to) ||
            !ValidRepoName(rename.from) || !ValidRepoName(rename.to)) {
            // Cut short while it was written: the rename itself never started.
            ::unlink(rename.record.c_str());
            continue;
        }
        out.push_back(std::move(rename));
    }
    return out;
}

void Git::UndoRename(const UnfinishedRename& rename) {
    const std::string oldPath = RepoPath(rename.from);
    const std::string newPath = RepoPath(rename.to);
    std::error_code ec;
    if (!fs::exists(oldPath, ec) && fs::exists(newPath, ec)) {
        if (::rename(newPath.c_str(), oldPath.c_str()) != 0) {
            vq::Log("[git] move {} back to {} after an unfinished rename: {}", newPath, oldPath,
                    PathError("rename", newPath, errno));
            return;
        }
        vq::Log("[git] moved {} back to {} after an unfinished rename", Quote(rename.to),
                Quote(rename.from));
    }
    ::unlink(rename.record.c_str());
}

void Git::FinishRename(const UnfinishedRename& rename) {
    ::unlink(rename.record.c_str());
}

std::vector<int64_t> Git::UnfinishedRemovals() const {
    std::vector<int64_t> ids;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(trashDir(), ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(kRemovalPrefix) || !entry.is_directory()) continue;
        const std::string_view rest = std::string_view(name).substr(kRemovalPrefix.size());
        const auto dash = rest.find('-');
        auto id = ParseInt64(rest.substr(0, dash));
        // An empty slot never received the directory: nothing was deleted.
        if (!id || fs::is_empty(entry.path(), ec)) continue;
        ids.push_back(*id);
    }
    return ids;
}

std::vector<std::string> Git::UnfinishedCreations() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(trashDir(), ec)) {
        if (!entry.path().filename().string().starts_with(kCreationPrefix)) continue;
        std::ifstream in(entry.path());
        std::string name;
        // A note cut short while it was written: the creation never recorded anything.
        if (!std::getline(in, name) || !ValidRepoName(name)) continue;
        // Only a directory known to be missing: one that cannot even be looked at may be whole.
        std::error_code missing;
        if (fs::symlink_status(RepoPath(name), missing).type() == fs::file_type::not_found) {
            names.insert(std::move(name));
        }
    }
    return {names.begin(), names.end()};
}

void Git::EmptyTrash() {
    const std::string trash = trashDir();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(trash, ec)) {
        if (auto removed = removeTree(entry.path().string()); !removed) {
            vq::Log("[git] empty {}: {}", trash, removed.error());
        }
    }
    if (ec && ec != std::errc::no_such_file_or_directory) {
        vq::Log("[git] empty {}: {}", trash, PathError("open", trash, ec.value()));
    }
}

}  // namespace vq::gitcmd
