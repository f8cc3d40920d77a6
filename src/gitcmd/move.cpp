#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "base/fs.hpp"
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

Result<std::string> Git::trashSlot() const {
    const std::string trash = trashDir();
    TRY(MkdirAll(trash, 0755));
    // A fresh directory each time, so two operations on one name never meet in there.
    std::string slot = JoinPath({trash, "XXXXXX"});
    if (::mkdtemp(slot.data()) == nullptr) return Fail(PathError("mkdtemp", trash, errno));
    return slot;
}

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
    if (::rename(oldPath.c_str(), newPath.c_str()) != 0) {
        return Fail(PathError("rename", oldPath, errno));
    }
    if (auto committed = commit(); !committed) {
        if (::rename(newPath.c_str(), oldPath.c_str()) != 0) {
            vq::Log("[git] move {} back to {} after a failed rename: {}", newPath, oldPath,
                    PathError("rename", newPath, errno));
        }
        return committed;
    }
    InvalidateRefCache(from);
    InvalidateRefCache(to);
    return {};
}

Result<void> Git::RemoveRepo(const std::string& repo, const std::function<Result<void>()>& commit) {
    const std::string path = TRY(repoDir(repo));
    std::lock_guard guard(lock(repo));
    // The place to move to is made first, so nothing can fail on the way there but the move.
    const std::string slot = TRY(trashSlot());
    if (auto committed = commit(); !committed) {
        ::rmdir(slot.c_str());
        return committed;
    }
    const std::string moved = JoinPath({slot, BasePath(path)});
    if (::rename(path.c_str(), moved.c_str()) != 0) {
        const int failure = errno;
        ::rmdir(slot.c_str());
        return Fail(PathError("rename", path, failure));
    }
    InvalidateRefCache(repo);
    if (auto removed = removeTree(slot); !removed) {
        vq::Log("[git] remove deleted repository {}: {}", repo, removed.error());
    }
    return {};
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
