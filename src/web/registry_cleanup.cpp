// Registry clean-up: what a tag move or a deletion leaves unused goes at once, what nothing
// names goes at start-up, and images and whole repositories can be removed with their files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "base/log.hpp"
#include "base/text.hpp"
#include "db/db.hpp"
#include "web/registry.hpp"
#include "web/server.hpp"

namespace vq::web {
namespace {

Result<std::string> readWhole(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(PathError("open", path, errno));
    std::string data;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return Fail(PathError("read", path, err));
        }
        if (n == 0) break;
        data.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

// Deletes every file below the directory descriptor (which it takes over) that no row names,
// its digest being the parent directory's name, ":" and the file's name. Directories are
// entered by descriptor and never through a symbolic link, and a link is deleted as the
// file it is, so nothing outside the tree can be reached.
Result<void> sweepTree(int dirFD, const std::string& dirName, const std::string& shown,
                       const std::function<Result<bool>(const std::string&)>& referenced,
                       int& removed) {
    DIR* listing = ::fdopendir(dirFD);
    if (listing == nullptr) {
        int err = errno;
        ::close(dirFD);
        return Fail(PathError("open", shown, err));
    }
    struct Closer {
        DIR* dir;
        ~Closer() { ::closedir(dir); }
    } closer{listing};
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            if (errno != 0) return Fail(PathError("readdirent", shown, errno));
            return {};
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info;
        if (::fstatat(dirFD, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return Fail(PathError("lstat", shown + "/" + name, errno));
        }
        if (S_ISDIR(info.st_mode)) {
            int child =
                ::openat(dirFD, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) return Fail(PathError("open", shown + "/" + name, errno));
            TRY(sweepTree(child, name, shown + "/" + name, referenced, removed));
            continue;
        }
        auto used = referenced(dirName + ":" + name);
        if (!used || *used) continue;
        if (::unlinkat(dirFD, name.c_str(), 0) == 0) ++removed;
    }
}

// Deletes the ".final" files of the uploads directory, giving how many went. Such a file is an
// upload whose finish was cut short by the last process's end: no request can reach it again,
// and the client, never answered, sends the blob anew. Open uploads stay, for their client
// may go on with them.
int removeFinishing(const std::string& dir) {
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) return 0;
    int removed = 0;
    while (dirent* entry = ::readdir(listing)) {
        if (!HasSuffix(entry->d_name, ".final")) continue;
        if (::unlinkat(::dirfd(listing), entry->d_name, 0) == 0) ++removed;
    }
    ::closedir(listing);
    return removed;
}

}  // namespace

Result<manifestRefs> Server::readManifestRefs(std::string_view digest) {
    auto body = TRY(readWhole(blobPath(digest)));
    return decodeManifestRefs(body);
}

Result<std::set<std::string>> Server::imageRefs(const Context& ctx, int64_t repoID,
                                                std::string_view image) {
    std::set<std::string> used;
    for (const auto& digest : TRY(DB.ManifestDigests(ctx, repoID, image))) {
        auto refs = readManifestRefs(digest);
        if (!refs)
            return Fail(Error::Wrapped(
                fmt::format("manifest {}: {}", digest, refs.error().Message()), refs.error()));
        for (auto& blob : refs->blobs()) used.insert(std::move(blob));
        for (auto& child : refs->children()) used.insert(std::move(child));
    }
    return used;
}

void Server::dropUnused(const Context& ctx, int64_t repoID, const std::string& image,
                        std::vector<std::string> manifests, std::vector<std::string> blobs) {
    auto dropped =
        tryDropUnused(WithoutCancel(ctx), repoID, image, std::move(manifests), std::move(blobs));
    if (!dropped) {
        Log("registry cleanup of repo {} image {}: {}", repoID, Quote(image), dropped.error());
    }
}

Result<void> Server::tryDropUnused(const Context& ctx, int64_t repoID, const std::string& image,
                                   std::vector<std::string> manifests,
                                   std::vector<std::string> blobs) {
    while (!manifests.empty()) {
        const auto used = TRY(imageRefs(ctx, repoID, image));
        std::vector<std::string> next;
        for (const auto& manifest : manifests) {
            if (used.contains(manifest)) continue;
            auto refs = readManifestRefs(manifest);
            manifestRefs named = refs ? *refs : manifestRefs{};
            if (!TRY(DB.DeleteUntaggedManifest(ctx, repoID, image, manifest))) continue;
            removeUnreferenced(ctx, manifest);
            for (auto& blob : named.blobs()) blobs.push_back(std::move(blob));
            for (auto& child : named.children()) next.push_back(std::move(child));
        }
        manifests = std::move(next);
    }
    if (blobs.empty()) return {};
    const auto used = TRY(imageRefs(ctx, repoID, image));
    for (const auto& blob : blobs) {
        if (used.contains(blob)) continue;
        TRY(DB.UnlinkBlob(ctx, repoID, image, blob));
        removeUnreferenced(ctx, blob);
    }
    return {};
}

Result<void> Server::SweepRegistry(const Context& ctx) {
    std::lock_guard lock(registryMu);
    for (const auto& [repoID, image] : TRY(DB.RegistryImages(ctx))) {
        // Only blob links are candidates: a manifest pushed by digest alone, or the children
        // of an index whose push was cut short, are untagged and must survive a restart.
        auto blobs = TRY(DB.BlobDigests(ctx, repoID, image));
        dropUnused(ctx, repoID, image, {}, std::move(blobs));
    }

    int removed = removeFinishing(JoinPath({Cfg.RegistryDir(), "uploads"}));
    const std::string root = JoinPath({Cfg.RegistryDir(), "blobs"});
    int rootFD = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (rootFD < 0) {
        if (removed > 0) Log("registry sweep: removed {} unused files", removed);
        if (errno == ENOENT) return {};
        return Fail(PathError("open", root, errno));
    }
    auto walked = sweepTree(
        rootFD, ".", root,
        [&](const std::string& digest) { return DB.DigestReferenced(ctx, digest); }, removed);
    if (removed > 0) Log("registry sweep: removed {} unused files", removed);
    return walked;
}

Result<void> Server::purgeImages(http::Request& r, int64_t repoID,
                                 std::optional<std::string_view> image) {
    std::lock_guard lock(registryMu);
    const auto digests = TRY(DB.RepoDigests(r.Context(), repoID, image));
    TRY(DB.DeleteImages(r.Context(), repoID, image));
    for (const auto& digest : digests) removeUnreferenced(r.Context(), digest);
    return {};
}

Result<void> Server::deleteRepoRow(const Context& ctx, int64_t repoID) {
    std::lock_guard lock(registryMu);
    // Read before the row goes: the cascade takes the registry rows with it.
    const auto digests = TRY(DB.RepoDigests(ctx, repoID, std::nullopt));
    TRY(DB.DeleteRepo(ctx, repoID));
    for (const auto& digest : digests) removeUnreferenced(ctx, digest);
    return {};
}

}  // namespace vq::web
